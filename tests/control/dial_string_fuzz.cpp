// Fuzz target: the dial string of an auto-configuration request, which the
// tool's caller writes.
#include <cstdint>
#include <cstring>

#include "control/auto_configuration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char text[AutoConfiguration::kDialSize];
  size_t n = size < sizeof text - 1 ? size : sizeof text - 1;
  std::memcpy(text, data, n);
  text[n] = '\0';
  ULONG port = 0;
  if (char* host = AutoConfiguration::ParseDialString(text, &port)) {
    if (port == 0 || port > 65535 || host != text) __builtin_trap();
  }
  return 0;
}
