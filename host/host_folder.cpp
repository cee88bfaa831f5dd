// Opening, checking and using a folder of the host's own.
#include "host/host_folder.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

#include "platform/reg/host.h"

namespace {

// A user's name, or the number when the user has none.
std::string UserName(uid_t uid) {
  passwd entry{}, *found = nullptr;
  char buffer[1024];
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) return found->pw_name;
  return std::to_string(uid);
}

std::string Mode(mode_t mode) {
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
  return octal;
}

// Why someone else could move what a folder on the way holds, or "": it is
// neither root's nor the host's user's, or others may write to it and it
// is not root's sticky folder (where only an entry's owner moves it).
std::string Exposed(const struct stat& st) {
  if (st.st_uid != 0 && st.st_uid != geteuid()) return "is user " + UserName(st.st_uid) + "'s";
  const bool rootsSticky = st.st_uid == 0 && (st.st_mode & S_ISVTX);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !rootsSticky)
    return "is writable by its group or by others (mode " + Mode(st.st_mode) + ")";
  return {};
}

// The way from / to the folder that holds a path's last component: every
// folder a lookup of the path goes through, in the order the kernel would
// go (links followed, ".." taken back), each held open as it was found.
class Way {
 public:
  ~Way() {
    for (const Step& s : steps_) close(s.fd);
  }

  // Walks `given` (made absolute with the current folder) and checks each
  // folder a name is looked up in. The last component is followed when
  // `followLast` (a file reached through a link) or when it is "." or "..".
  // `parentWord` names the folder holding the last component in messages.
  bool Walk(const std::string& given, bool followLast, const char* parentWord, std::string* why) {
    parentWord_ = parentWord;
    savedFile_ = followLast;
    std::string path = given;
    if (path.empty() || path[0] != '/') {
      char cwd[PATH_MAX];
      if (getcwd(cwd, sizeof cwd) == nullptr) {
        *why = std::string("cannot find the current folder: ") + std::strerror(errno);
        return false;
      }
      path = std::string(cwd) + "/" + path;
    }
    const int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
      *why = std::string("cannot open /: ") + std::strerror(errno);
      return false;
    }
    steps_.push_back({root, "/", false});
    std::deque<std::string> rest = Split(path);
    int links = 0;
    while (!rest.empty()) {
      const std::string name = rest.front();
      rest.pop_front();
      if (name == ".") continue;
      if (name == "..") {
        Pop();
        continue;
      }
      const bool last = rest.empty();
      if (last && !followLast) {
        name_ = name;
        break;
      }
      const std::string at = Join(steps_.back().path, name);
      const int fd = openat(steps_.back().fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 && last && errno == ENOENT) {
        name_ = name;  // a file not made yet
        break;
      }
      if (fd < 0) {
        *why = "cannot open " + at + " on its path: " + std::strerror(errno);
        return false;
      }
      struct stat st {};
      if (fstat(fd, &st) != 0) {
        *why = "cannot check " + at + " on its path: " + std::strerror(errno);
        close(fd);
        return false;
      }
      if (!Check(steps_.back(), last && !S_ISLNK(st.st_mode), why)) {
        close(fd);
        return false;
      }
      if (S_ISLNK(st.st_mode)) {
        char target[PATH_MAX];
        const ssize_t n = readlinkat(fd, "", target, sizeof target - 1);
        close(fd);
        if (n <= 0 || ++links > 40) {
          *why = "cannot follow the link " + at + (n <= 0 ? std::string(": ") + std::strerror(errno) : ": too many links");
          return false;
        }
        const std::string to(target, static_cast<size_t>(n));
        std::deque<std::string> parts = Split(to);
        rest.insert(rest.begin(), parts.begin(), parts.end());
        if (to[0] == '/')
          while (steps_.size() > 1) Pop();
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        steps_.push_back({fd, at, false});
        continue;
      }
      close(fd);
      if (!last) {
        *why = "cannot open " + at + " on its path: " + std::strerror(ENOTDIR);
        return false;
      }
      name_ = name;  // the file
      break;
    }
    if (name_.empty()) {
      // The path ended in a folder: its last step is the folder itself.
      if (steps_.size() == 1) return true;  // "/", which has no parent
      name_ = steps_.back().path.substr(steps_.back().path.rfind('/') + 1);
      Pop();
    }
    return Check(steps_.back(), true, why);
  }

  // The folder holding the last component (-1 for "/"), and its name.
  int ParentFd() const { return name_.empty() ? -1 : steps_.back().fd; }
  const std::string& Name() const { return name_; }

 private:
  struct Step {
    int fd;
    std::string path;
    bool checked;
    bool saveRuleChecked = false;
  };

  static std::deque<std::string> Split(const std::string& path) {
    std::deque<std::string> parts;
    size_t from = 0;
    while (from <= path.size()) {
      size_t to = path.find('/', from);
      if (to == std::string::npos) to = path.size();
      if (to > from) parts.push_back(path.substr(from, to - from));
      from = to + 1;
    }
    return parts;
  }
  static std::string Join(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
  }
  void Pop() {
    if (steps_.size() < 2) return;  // /.. is /
    close(steps_.back().fd);
    steps_.pop_back();
  }
  bool Check(Step& step, bool isParent, std::string* why) {
    const bool saveRule = isParent && savedFile_;
    if (step.checked && (!saveRule || step.saveRuleChecked)) return true;
    struct stat st {};
    std::string exposed;
    if (fstat(step.fd, &st) != 0) exposed = std::string("cannot be checked: ") + std::strerror(errno);
    else exposed = Exposed(st);
    // The folder a saved file is replaced in is held to the rule of the
    // registry's saves, which takes no sticky folder: a file the host could
    // not save is refused before it is loaded.
    if (exposed.empty() && saveRule && !platform::reg::FolderKeepsSavedFiles(st))
      exposed = "is writable by its group or by others (mode " + Mode(st.st_mode) + ")";
    if (!exposed.empty()) {
      *why = (isParent ? std::string(parentWord_) + " " + step.path : "the folder " + step.path + " on its path") +
             " " + exposed;
      if (saveRule) *why += ", so the file could not be saved there: move it to a folder only root or the host's "
                            "user can write";
      return false;
    }
    step.checked = true;
    step.saveRuleChecked = step.saveRuleChecked || saveRule;
    return true;
  }

  std::vector<Step> steps_;
  std::string name_;
  const char* parentWord_ = "its parent";
  bool savedFile_ = false;  // the path is a file's that is saved
};

}  // namespace

HostFolder::~HostFolder() {
  if (fd_ >= 0) close(fd_);
}

bool HostFolder::CheckFileFolders(const std::string& path, std::string* error) {
  Way way;
  std::string why;
  if (way.Walk(path, true, "its folder", &why)) return true;
  *error = path + ": " + why;
  return false;
}

bool HostFolder::Open(const std::string& path, mode_t mode, std::string* error) {
  auto fail = [&](const std::string& why) {
    *error = path + ": " + why;
    return false;
  };
  // The folders above are checked before anything is made in them, and the
  // folder is made and opened in its parent as found on the way; the last
  // step never follows a link.
  Way way;
  std::string why;
  if (!way.Walk(path, false, "its parent", &why)) return fail(why);
  bool made = false;
  int fd = -1;
  if (way.ParentFd() < 0) {
    fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(std::string("cannot open it: ") + std::strerror(errno));
  } else {
    const int parent = way.ParentFd();
    const std::string& name = way.Name();
    made = mkdirat(parent, name.c_str(), mode) == 0;
    if (!made && errno != EEXIST) return fail(std::string("cannot make it: ") + std::strerror(errno));
    fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int openError = errno;
    struct stat link {};
    const bool isLink =
        fd < 0 && fstatat(parent, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode);
    if (fd < 0) {
      if (isLink) return fail("is a symbolic link, not a folder");
      if (openError == ENOTDIR) return fail("is not a folder");
      return fail(std::string("cannot open it: ") + std::strerror(openError));
    }
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    why = std::string("cannot read its owner and mode: ") + std::strerror(errno);
  } else if (!S_ISDIR(st.st_mode)) {
    why = "is not a folder";
  } else if (st.st_uid != geteuid()) {
    why = "is owned by user " + UserName(st.st_uid) + ", not by the host's user " + UserName(geteuid());
  } else if (made && fchmod(fd, mode) != 0) {
    // A folder made here gets its mode whatever the umask took from it.
    why = std::string("cannot set its mode: ") + std::strerror(errno);
  } else if (!made && (st.st_mode & (S_IWGRP | S_IWOTH))) {
    why = "is writable by its group or by others (mode " + Mode(st.st_mode) + ")";
  }
  if (!why.empty()) {
    close(fd);
    return fail(why);
  }
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
  path_ = path;
  return true;
}

bool HostFolder::Link(const std::string& name, const std::string& target, std::string* error) const {
  const std::string temp = name + ".new";
  unlinkat(fd_, temp.c_str(), 0);
  if (symlinkat(target.c_str(), fd_, temp.c_str()) != 0 || renameat(fd_, temp.c_str(), fd_, name.c_str()) != 0) {
    *error = "cannot link " + path_ + "/" + name + ": " + std::strerror(errno);
    unlinkat(fd_, temp.c_str(), 0);
    return false;
  }
  return true;
}

void HostFolder::Remove(const std::string& name) const { unlinkat(fd_, name.c_str(), 0); }
