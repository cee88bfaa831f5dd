// The cipher list handed to the TLS engine: the families of the cipher set,
// the exclusions for the key-length limits, and the strength ordering.
#include <cstring>

#include "chain/ssl_pipe.h"
#include "chain/tls_settings.h"
#include "core/global_heaps.h"

namespace {

const char* const kFamilies[5] = {"RC2", "RC4", "DES", "3DES", "AES"};

struct KeyLengthRow {
  ULONG bits;
  const char* minimumExclusion;
  const char* maximumExclusion;
};

const KeyLengthRow kRows[] = {
    {40, "", "!HIGH:!MEDIUM:!EXPORT56:!EDH-RSA-DES-CBC-SHA:!EDH-DSS-DES-CBC-SHA:!DES-CBC-SHA"},
    {56, "!EXPORT40", "!HIGH:!MEDIUM"},
    {64, "!EXPORT:!LOW", "!HIGH:!MEDIUM"},
    {128, "!EXPORT:!LOW", "!HIGH"},
    {168, "!MEDIUM:!EXPORT:!DES", "!AES256-SHA:!DHE-RSA-AES256-SHA:!DHE-DSS-AES256-SHA"},
};

const KeyLengthRow* RowFor(ULONG bits) {
  for (const KeyLengthRow& row : kRows) {
    if (row.bits >= bits) return &row;
  }
  return nullptr;
}

}  // namespace

bool TLSSettings::BuildCipherList(ULONG minimum, ULONG maximum, ULONG cipherSet, char* out, SIZE_T size) {
  if (out == nullptr || size < 8) return false;
  std::memcpy(out, "!ADH", 5);
  SIZE_T at = 4;
  SIZE_T room = size - 5;
  auto fail = [&] {
    out[0] = '\0';
    return false;
  };
  for (int bit = 0; bit < 5; ++bit) {
    if ((cipherSet & (1u << bit)) == 0) continue;
    if (room < 6) return fail();
    SIZE_T n = std::strlen(kFamilies[bit]);
    out[at++] = ':';
    std::memcpy(out + at, kFamilies[bit], n);
    at += n;
    room -= 5;
  }
  const char* exclusions[2] = {nullptr, nullptr};
  if (minimum != 0) {
    if (const KeyLengthRow* row = RowFor(minimum)) exclusions[0] = row->minimumExclusion;
  }
  if (maximum != 0) {
    if (const KeyLengthRow* row = RowFor(maximum)) exclusions[1] = row->maximumExclusion;
  }
  for (const char* exclusion : exclusions) {
    if (exclusion == nullptr || exclusion[0] == '\0') continue;
    SIZE_T n = std::strlen(exclusion);
    if (n + 1 >= room) return fail();
    out[at++] = ':';
    std::memcpy(out + at, exclusion, n);
    at += n;
    room -= n + 1;
  }
  if (room <= 10) return fail();
  std::memcpy(out + at, ":@STRENGTH", 11);
  return true;
}

bool ListCipherNames(ULONG minimum, ULONG maximum, ULONG cipherSet, char* out, SIZE_T size) {
  if (out == nullptr) return false;
  if (size > 0) out[0] = '\0';
  constexpr SIZE_T kScratch = 128;
  auto* list = static_cast<char*>(HeapAllocate(registryHeap, kScratch));
  if (list == nullptr) return false;
  bool ok = TLSSettings::BuildCipherList(minimum, maximum, cipherSet, list, kScratch) &&
            SSLpipe::ComputeCiphers(list, out, size);
  HeapFree(registryHeap, list);
  return ok;
}
