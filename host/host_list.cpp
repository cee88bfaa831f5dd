// Splitting a server list into its names.
#include "host/host_list.h"

namespace hostlist {

std::vector<std::string> Names(const std::string& list) {
  std::vector<std::string> names;
  size_t i = 0;
  while (i < list.size()) {
    size_t end = list.find_first_of(", \t", i);
    if (end == std::string::npos) end = list.size();
    std::string name = list.substr(i, end - i);
    name = name.substr(0, name.find_first_of("[("));
    if (!name.empty()) names.push_back(name);
    i = end + 1;
  }
  return names;
}

std::vector<std::string> IPv6Names(const std::string& list) {
  std::vector<std::string> found;
  for (const std::string& name : Names(list))
    if (name.find(':') != std::string::npos) found.push_back(name);
  return found;
}

}  // namespace hostlist
