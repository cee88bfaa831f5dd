// The test program's own folder under /tmp.
#include "tests/support/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace testsupport {
namespace {

struct Folder {
  Folder() {
    char dir[] = "/tmp/comstrand-test-XXXXXX";
    if (mkdtemp(dir) != nullptr) path = dir;
    // Other users (the tests' clients run as them) may reach what is in it.
    if (!path.empty()) chmod(dir, 0755);
  }
  // Only the process that made it removes it: a forked child that exits
  // leaves it to its parent.
  ~Folder() {
    std::error_code ignored;
    if (!path.empty() && getpid() == owner) std::filesystem::remove_all(path, ignored);
  }
  std::string path;
  pid_t owner = getpid();
};

}  // namespace

std::string ProgramTempDir() {
  static Folder folder;
  return folder.path;
}

}  // namespace testsupport
