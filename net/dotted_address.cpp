#include "net/dotted_address.h"

namespace {
bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

bool ReadDottedAddress(const char* text, ULONG* out, const char** end) {
  if (text == nullptr) return false;
  const char* p = text;
  while (IsBlank(*p)) ++p;
  ULONG address = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (*p != '.') return false;
      ++p;
    }
    if (!IsDigit(*p)) return false;
    ULONG value = 0;
    while (IsDigit(*p)) {
      value = value * 10 + ULONG(*p - '0');
      if (value > 255) return false;
      ++p;
    }
    address = (address << 8) | value;
  }
  if (out != nullptr) *out = address;
  if (end != nullptr) *end = p;
  return true;
}

bool ParseDottedAddress(const char* text, ULONG* out) {
  const char* end = nullptr;
  ULONG address = 0;
  if (!ReadDottedAddress(text, &address, &end)) return false;
  while (IsBlank(*end)) ++end;
  if (*end != '\0') return false;
  if (out != nullptr) *out = address;
  return true;
}
