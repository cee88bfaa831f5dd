// Copying the programs under test where other users can run them.
#include "tests/support/reachable_programs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace testsupport {

ReachablePrograms::ReachablePrograms(const std::vector<std::string>& paths) {
  // A program that cannot be opened is kept with fd -1, and the failure is reported later by Copy.
  for (const std::string& path : paths) programs_.push_back({path, open(path.c_str(), O_RDONLY | O_CLOEXEC)});
}

ReachablePrograms::~ReachablePrograms() {
  for (const Program& p : programs_)
    if (p.fd >= 0) close(p.fd);
  // Only the folder made here: after a private /tmp is gone, another
  // folder may have its name.
  struct stat st {};
  if (!dir_.empty() && lstat(dir_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
    std::system(("rm -rf " + dir_).c_str());
}

bool ReachablePrograms::Copy(std::string* why) {
  char dir[] = "/tmp/programs_XXXXXX";
  // mkdtemp makes the folder with mode 0700, which would keep other users out, hence the chmod.
  if (mkdtemp(dir) == nullptr || chmod(dir, 0755) != 0) {
    *why = std::string("cannot make a folder under /tmp: ") + std::strerror(errno);
    return false;
  }
  // Recorded before anything is copied: operator() builds the target names from it, and the
  // destructor then also removes a folder left half filled by a failure.
  dir_ = dir;
  struct stat st {};
  if (lstat(dir, &st) == 0) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
  for (const Program& p : programs_) {
    if (p.fd < 0) {
      *why = "cannot open " + p.path;
      return false;
    }
    const std::string to = (*this)(p.path);
    // O_EXCL makes a name that already exists an error, so two programs with the same file name in
    // different directories cannot both be copied.
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    bool ok = out >= 0;
    char buffer[1 << 16];
    for (off_t at = 0; ok;) {
      // pread takes its own offset and leaves the descriptor's position alone; after EINTR the
      // same offset is read again. A result of 0 is the end of the file and the one successful way
      // out of the loop.
      const ssize_t n = pread(p.fd, buffer, sizeof buffer, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = n == 0;
        break;
      }
      // A short write counts as a failure and is not continued.
      ok = write(out, buffer, static_cast<size_t>(n)) == n;
      at += n;
    }
    // The mode given to open is reduced by the umask, for example to 0700 under 077; fchmod sets
    // the full 0755.
    ok = ok && fchmod(out, 0755) == 0;
    if (out >= 0 && close(out) != 0) ok = false;
    if (!ok) {
      *why = "cannot copy " + p.path + " to " + to + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

std::string ReachablePrograms::operator()(const std::string& path) const {
  // With dir_ "/tmp/x", "/root/build/tool" becomes "/tmp/x/tool". For a path without a slash rfind
  // gives npos, and adding 1 wraps to 0, so the whole path is used.
  return dir_ + "/" + path.substr(path.rfind('/') + 1);
}

std::string ReachableCopy(const std::string& path) {
  static std::mutex lock;
  static std::map<std::string, std::unique_ptr<ReachablePrograms>> copies;
  // Held during the copying too, so a second caller for the same path waits for the finished copy
  // instead of starting another.
  std::lock_guard<std::mutex> hold(lock);
  auto& copy = copies[path];
  if (!copy) {
    copy = std::make_unique<ReachablePrograms>(std::vector<std::string>{path});
    std::string why;
    if (!copy->Copy(&why)) {
      // Emptying the entry removes the partial folder and lets the next call try again.
      copy.reset();
      return path;
    }
  }
  return (*copy)(path);
}

}  // namespace testsupport
