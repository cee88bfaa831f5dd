// Opening the control device and wording its refusals.
#include "host/tool/control.h"

#include <cctype>
#include <cstring>

#include "host/tool/command.h"
#include "host/tool/output.h"

namespace tool {

// Opens the control device once the connection to the host stands, and holds the helpers for the
// records sent over it: integers at any offset, fixed text fields and port names. When OpenControl
// returns false the reason is already printed, so a caller just returns its exit status.
bool OpenControl(Device* device) {
  if (!ConnectToHost()) return false;
  if (device->Open(kControlDevice)) return true;
  Fail("cannot open the control device " + std::string(kControlDevice), GetLastError());
  return false;
}

int ControlFailure(const std::string& what, DWORD error) {
  if (error == ERROR_ACCESS_DENIED) return FailWith("permission denied: " + what + " is for the host's administrators only");
  return Fail(what, error);
}

// A copy rather than a cast, because a field may lie at an unaligned offset, as the trace answer's
// eight bytes at offset 4 do.
ULONG Get32(const UCHAR* p) {
  ULONG v;
  std::memcpy(&v, p, 4);
  return v;
}

ULONG64 Get64(const UCHAR* p) {
  ULONG64 v;
  std::memcpy(&v, p, 8);
  return v;
}

void Put32(UCHAR* p, ULONG v) { std::memcpy(p, &v, 4); }
void Put64(UCHAR* p, ULONG64 v) { std::memcpy(p, &v, 8); }

bool PutText(UCHAR* field, size_t size, const std::string& text) {
  // One byte is kept for the NUL, so a field of 8 takes 7 characters. On refusal the field is left
  // as it was.
  if (text.size() + 1 > size || text.find('\0') != std::string::npos) return false;
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), text.size());
  return true;
}

std::string GetText(const UCHAR* field, size_t size) {
  size_t n = 0;
  while (n < size && field[n]) ++n;
  return std::string(reinterpret_cast<const char*>(field), n);
}

ULONG ComNumber(const std::string& name) {
  if (name.size() < 4 || name.size() > 7) return 0;
  for (size_t i = 0; i < 3; ++i)
    if (std::toupper(static_cast<unsigned char>(name[i])) != "COM"[i]) return 0;
  if (name[3] == '0') return 0;
  ULONG n = 0;
  for (size_t i = 3; i < name.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return 0;
    n = n * 10 + static_cast<ULONG>(name[i] - '0');
  }
  // At most four digits get this far, so n is 9999 at the highest and cannot overflow.
  return n <= 4096 ? n : 0;
}

std::string ComName(ULONG number) { return "COM" + std::to_string(number); }

}  // namespace tool
