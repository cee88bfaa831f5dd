// The default places of a host's socket and links.
#include "host/host_paths.h"

#include <unistd.h>

#include <cstdlib>

namespace hostpaths {

std::string DefaultFolder() {
  if (geteuid() == 0) return kRootFolder;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime != 0) return std::string(runtime) + "/comstrand";
  return "/tmp/comstrand-" + std::to_string(geteuid());
}

std::string DefaultSocket() { return DefaultFolder() + "/" + kSocketName; }

std::vector<std::string> SocketPlaces() {
  std::vector<std::string> places{std::string(kRootFolder) + "/" + kSocketName};
  if (geteuid() != 0) places.push_back(DefaultSocket());
  return places;
}

}  // namespace hostpaths
