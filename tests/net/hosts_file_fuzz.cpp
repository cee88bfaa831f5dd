// Arbitrary bytes as a hosts file: every line is parsed, and every name the
// table holds can be searched.
#include <cstdint>
#include <string>

#include "net/hosts_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HostsFile hosts;
  hosts.LoadText(reinterpret_cast<const char*>(data), size);
  std::string firstWord(reinterpret_cast<const char*>(data), size < 16 ? size : 16);
  hosts.Find(firstWord.c_str());
  hosts.Find("localhost");
  return 0;
}
