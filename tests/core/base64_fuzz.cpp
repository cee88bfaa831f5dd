// Fuzzes the Base64 decoder with arbitrary text; what decodes must encode
// and decode again to the same bytes.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const int length = static_cast<int>(size);
  // Exactly the input, no NUL after it: the decoder must keep to length.
  std::vector<char> text(data, data + size);
  const int room = length / 4 * 3;
  std::vector<UCHAR> out(static_cast<size_t>(room));
  const int n = Base64Decode(text.data(), length, out.data(), room);
  if (n < -1 || n > room) std::abort();
  if (n < 0) return 0;

  std::vector<char> again(static_cast<size_t>(Base64EncodedLength(n)) + 1);
  const int chars = Base64Encode(out.data(), n, again.data(), static_cast<int>(again.size()));
  if (chars != Base64EncodedLength(n)) std::abort();
  std::vector<UCHAR> back(static_cast<size_t>(n) + 1);
  if (Base64Decode(again.data(), chars, back.data(), n) != n) std::abort();
  if (n > 0 && std::memcmp(back.data(), out.data(), static_cast<size_t>(n)) != 0) std::abort();
  return 0;
}
