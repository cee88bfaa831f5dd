// Splitting a server list into its names.
#include "host/host_list.h"

#include "core/server_names.h"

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

std::vector<std::string> UndiallableNames(const std::string& list) {
  std::vector<std::string> found;
  for (const std::string& name : Names(list)) {
    char words[256];
    DescribeServerName(name.data(), name.size(), words, sizeof words);
    if (words[0] != '\0') found.push_back(words);
  }
  return found;
}

std::string MissingHost(const std::string& list) {
  if (!ServerListLacksHost(list.c_str())) return "";
  char words[256];
  DescribeMissingHost(list.c_str(), words, sizeof words);
  return words;
}

}  // namespace hostlist
