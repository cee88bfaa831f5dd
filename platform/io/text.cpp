// Conversions between counted wide strings and UTF-8 for the I/O manager's
// own messages and paths.
#include "platform/io/internal.h"

namespace platform::io {

std::string Narrow(const std::u16string& s) { return Utf16ToUtf8(s); }
std::u16string Widen(const std::string& s) { return Utf8ToUtf16(s); }

std::u16string FromUnicodeString(PCUNICODE_STRING s) {
  if (!s || !s->Buffer) return {};
  return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

}  // namespace platform::io
