// Fuzz target: the status-line scan on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "chain/web_proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  HttpStatusLine s = ScanHttpStatusLine(line.c_str());
  if (s.reasonOffset >= 0 && size_t(s.reasonOffset) > std::strlen(line.c_str())) __builtin_trap();
  return 0;
}
