// The syntax of one hosts line: an address, then names, then an optional
// comment:   10.0.0.5   alpha beta.local   # comment
#include "net/dotted_address.h"
#include "net/hosts_file.h"

namespace {
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsNameChar(char c) { return IsLetter(c) || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }
}  // namespace

HostsFileEntry* HostsFile::ParseLine(char* line) {
  if (line == nullptr) return nullptr;
  char* p = line;
  while (IsBlank(*p)) ++p;
  if (*p == '#') return nullptr;
  // The address must stand alone: "10.1.2.3.example" is not an address line.
  ULONG address = 0;
  const char* end = nullptr;
  if (!ReadDottedAddress(p, &address, &end)) return nullptr;
  p = line + (end - line);
  if (*p != '\0' && !IsBlank(*p) && *p != '\r' && *p != '\n' && *p != '#') return nullptr;

  const char* names[kMaxNames + 1];
  ULONG count = 0;
  for (;;) {
    while (IsBlank(*p)) ++p;
    // A name starts with a letter; anything else (the end, a comment, a
    // digit, '_') ends the names of the line.
    if (!IsLetter(*p)) break;
    char* start = p;
    while (IsNameChar(*p)) ++p;
    char stop = *p;
    *p = '\0';
    if (count < kMaxNames) names[count++] = start;
    if (stop == '\0' || stop == '#') break;
    ++p;
  }
  if (count == 0) return nullptr;
  names[count] = nullptr;
  ULONG addresses[2] = {address, 0};
  HostsFileEntry* entry = new HostsFileEntry(addresses, names);
  if (entry == nullptr) return nullptr;
  if (entry->record.h_addrtype != HOST_AF_INET) {  // out of memory
    delete entry;
    return nullptr;
  }
  return entry;
}
