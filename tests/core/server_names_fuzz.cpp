// Fuzz target: the names of a server list, which a registry file or the
// tool's command line holds. Each is classified and told within its
// buffer; a name is told exactly when the port does not dial it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/server_names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  // Exactly the input, no NUL after it: the name's length bounds every read.
  std::vector<char> name(data, data + size);
  const ServerNameForm form = ServerNameFormOf(name.data(), size);
  for (SIZE_T room : {SIZE_T{1}, SIZE_T{17}, SIZE_T{400}}) {
    std::vector<char> out(room + 1, 'x');
    DescribeServerName(name.data(), size, out.data(), room);
    if (out[room] != 'x' || std::memchr(out.data(), '\0', room) == nullptr) std::abort();
    if (room > 1 && (out[0] == '\0') != (form == SERVER_NAME_DIALLABLE)) std::abort();
    ServerNameAdvice(name.data(), size, out.data(), room);
    if (out[room] != 'x' || std::memchr(out.data(), '\0', room) == nullptr) std::abort();
  }
  // As a whole dial text.
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  char words[64];
  if (ServerListLacksHost(text.data())) {
    DescribeMissingHost(text.data(), words, sizeof words);
    if (std::strncmp(words, "the host is missing", 19) != 0) std::abort();
  }
  return 0;
}
