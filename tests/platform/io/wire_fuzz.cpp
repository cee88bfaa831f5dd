// Fuzzes the parsing of client messages on the device socket.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/io/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  platform::io::wire::ClientMessage m;
  std::string why;
  if (platform::io::wire::ParseClientMessage(data, size, &m, &why)) {
    volatile std::size_t n = m.input.size() + m.path.size();
    (void)n;
  }
  return 0;
}
