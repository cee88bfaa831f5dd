// Copies of the programs under test where other users and private mounts
// cannot hide them: a checkout in root's own home (mode 0700) is out of
// another user's reach, and one under /tmp is hidden by a private mount of
// /tmp. The programs are opened at once and copied, when asked, into a new
// folder under /tmp as it is then (mode 0755, the copies too), which is
// removed with the object.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

class ReachablePrograms {
 public:
  // Opens the programs at `paths` (before a private mount hides them).
  explicit ReachablePrograms(const std::vector<std::string>& paths);
  ~ReachablePrograms();
  ReachablePrograms(const ReachablePrograms&) = delete;
  ReachablePrograms& operator=(const ReachablePrograms&) = delete;

  // Copies them into a new folder under /tmp; false with the reason when it
  // cannot.
  bool Copy(std::string* why);
  // The copy of the program at `path` (one of those given).
  std::string operator()(const std::string& path) const;

 private:
  struct Program {
    std::string path;
    int fd;
  };
  std::vector<Program> programs_;
  std::string dir_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// A copy of the program at `path` that every user can run, made at the
// first call for it and removed when the test program ends (the path itself
// when it cannot be copied, so that running it says why).
std::string ReachableCopy(const std::string& path);

}  // namespace testsupport
