// Registry file reader: any input is either refused with a message or read
// into content that, written and read again, gives the same content, and
// whose written form is stable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/reg/reg_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace platform::reg;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  FileContent content;
  std::string error;
  if (!ParseRegFile(bytes, "fuzz.reg", &content, &error)) {
    if (error.rfind("fuzz.reg:", 0) != 0) std::abort();
    return 0;
  }
  std::string written;
  if (!FormatRegFile(content, &written, &error)) std::abort();  // parsed names never hold a line feed
  FileContent again;
  if (!ParseRegFile(written, "fuzz.reg", &again, &error)) std::abort();
  if (!(again == content)) std::abort();
  std::string rewritten;
  if (!FormatRegFile(again, &rewritten, &error) || rewritten != written) std::abort();
  return 0;
}
