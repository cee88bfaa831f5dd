// Fuzzes the password scramble's hex reader with arbitrary text, and checks
// that any password comes back from its own hex text.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/scramble_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // First byte: the chaining start; the rest: the text, copied into a buffer
  // of exactly its length plus the NUL.
  const UCHAR start = data[0];
  const UCHAR key[5] = {0x11, 0x22, 0x33, 0x44, 0x55};
  std::vector<char> text(data + 1, data + size);
  text.push_back('\0');
  const size_t textLength = std::strlen(text.data());
  const SIZE_T n = UnscrambleText(key, sizeof(key), start, text.data());
  if (n > textLength / 2 || text[n] != '\0') std::abort();

  // Round trip: the input up to its first NUL as a password.
  std::vector<char> password(data + 1, data + size);
  password.push_back('\0');
  const size_t length = std::strlen(password.data());
  std::vector<char> buffer(2 * length + 1);
  std::memcpy(buffer.data(), password.data(), length + 1);
  ScrambleText(key, sizeof(key), start, buffer.data());
  if (std::strlen(buffer.data()) != 2 * length) std::abort();
  for (size_t i = 0; i < 2 * length; ++i)
    if (!((buffer[i] >= '0' && buffer[i] <= '9') || (buffer[i] >= 'a' && buffer[i] <= 'f'))) std::abort();
  // The password ends at its first NUL, so none can appear inside it.
  UnscrambleText(key, sizeof(key), start, buffer.data());
  if (std::strcmp(buffer.data(), password.data()) != 0) std::abort();
  return 0;
}
