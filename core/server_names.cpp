// Telling the names of a server list that a port does not dial.
#include "core/server_names.h"

#include <cstdio>
#include <cstring>

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSeparator(char c) { return c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

int Width(SIZE_T length) { return length > 0x7fffffff ? 0x7fffffff : static_cast<int>(length); }

}  // namespace

ServerNameForm ServerNameFormOf(const char* name, SIZE_T length) {
  SIZE_T colons = 0, at = 0;
  for (SIZE_T i = 0; i < length; ++i)
    if (name[i] == ':' && colons++ == 0) at = i;
  if (colons == 0) return SERVER_NAME_DIALLABLE;
  if (colons == 1 && at > 0) {
    const SIZE_T digits = length - at - 1;
    bool port = digits >= 1 && digits <= 5;
    for (SIZE_T i = at + 1; port && i < length; ++i) port = IsDigit(name[i]);
    if (port) return SERVER_NAME_COLON_PORT;
  }
  return SERVER_NAME_IPV6;
}

void ServerNameAdvice(const char* name, SIZE_T length, char* out, SIZE_T size) {
  if (size == 0) return;
  out[0] = '\0';
  switch (ServerNameFormOf(name, length)) {
    case SERVER_NAME_IPV6:
      std::snprintf(out, size, "IPv6 addresses are not supported");
      break;
    case SERVER_NAME_COLON_PORT: {
      const char* colon = static_cast<const char*>(std::memchr(name, ':', length));
      const SIZE_T host = static_cast<SIZE_T>(colon - name);
      std::snprintf(out, size, "write the port in brackets: %.*s[%.*s]", Width(host), name, Width(length - host - 1),
                    colon + 1);
      break;
    }
    case SERVER_NAME_DIALLABLE:
      break;
  }
}

void DescribeServerName(const char* name, SIZE_T length, char* out, SIZE_T size) {
  if (size == 0) return;
  out[0] = '\0';
  char advice[160];
  ServerNameAdvice(name, length, advice, sizeof advice);
  switch (ServerNameFormOf(name, length)) {
    case SERVER_NAME_IPV6:
      std::snprintf(out, size, "%s (%.*s)", advice, Width(length), name);
      break;
    case SERVER_NAME_COLON_PORT:
      std::snprintf(out, size, "host and port written with a colon (%.*s): %s", Width(length), name, advice);
      break;
    case SERVER_NAME_DIALLABLE:
      break;
  }
}

bool ServerListLacksHost(const char* text) {
  const char* p = text;
  while (IsSeparator(*p)) ++p;
  return *p == '[' || *p == '(';
}

void DescribeMissingHost(const char* text, char* out, SIZE_T size) {
  if (size == 0) return;
  const char* p = text;
  while (IsSeparator(*p)) ++p;
  std::snprintf(out, size, "the host is missing (%s)", p);
}
