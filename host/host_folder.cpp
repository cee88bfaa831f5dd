// Opening, checking and using a folder of the host's own.
#include "host/host_folder.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// The folder that holds `path` and the last component's name.
void Split(const std::string& path, std::string* parent, std::string* name) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos) {
    *parent = ".";
    *name = p;
  } else {
    *parent = slash == 0 ? "/" : p.substr(0, slash);
    *name = p.substr(slash + 1);
  }
}

// A user's name, or the number when the user has none.
std::string UserName(uid_t uid) {
  passwd entry{}, *found = nullptr;
  char buffer[1024];
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) return found->pw_name;
  return std::to_string(uid);
}

}  // namespace

HostFolder::~HostFolder() {
  if (fd_ >= 0) close(fd_);
}

bool HostFolder::Open(const std::string& path, mode_t mode, std::string* error) {
  auto fail = [&](const std::string& why) {
    *error = path + ": " + why;
    return false;
  };
  std::string parentPath, name;
  Split(path, &parentPath, &name);
  bool made = false;
  int fd = -1;
  if (name.empty() || name == "." || name == "..") {
    // The current folder, the root or a parent: there already, and no link.
    fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(std::string("cannot open it: ") + std::strerror(errno));
  } else {
    // The folder is made and opened relative to its parent, so that both
    // name the same entry; the last step never follows a link.
    const int parent = open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) return fail(std::string("cannot open its parent folder: ") + std::strerror(errno));
    made = mkdirat(parent, name.c_str(), mode) == 0;
    if (!made && errno != EEXIST) {
      const int e = errno;
      close(parent);
      return fail(std::string("cannot make it: ") + std::strerror(e));
    }
    fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int openError = errno;
    struct stat link {};
    const bool isLink =
        fd < 0 && fstatat(parent, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode);
    close(parent);
    if (fd < 0) {
      if (isLink) return fail("is a symbolic link, not a folder");
      if (openError == ENOTDIR) return fail("is not a folder");
      return fail(std::string("cannot open it: ") + std::strerror(openError));
    }
  }
  struct stat st {};
  std::string why;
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
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    why = std::string("is writable by its group or by others (mode ") + octal + ")";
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
