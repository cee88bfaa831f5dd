// Value and key records in the caller's buffer. The buffer may have any
// alignment, so every field is copied in as bytes.
#include "platform/reg/information.h"

#include <cstddef>
#include <algorithm>
#include <cstring>

namespace platform::reg {
namespace {

constexpr ULONG kNoClass = 0xFFFFFFFFu;

ULONG Bytes(SIZE_T n) { return static_cast<ULONG>(n); }

// Fixed part, then as much of the name as fits, then the data only when the
// whole record fits.
NTSTATUS Fill(const void* fixed, ULONG fixedSize, const std::u16string& name, const UCHAR* data, ULONG dataSize,
              ULONG dataOffset, PVOID information, ULONG length, ULONG* resultLength) {
  if (!resultLength) return STATUS_INVALID_PARAMETER;
  const ULONG nameOffset = fixedSize;
  ULONG nameBytes = Bytes(name.size() * sizeof(WCHAR));
  ULONG total = dataOffset + dataSize;
  *resultLength = total;
  if (length < fixedSize) return STATUS_BUFFER_TOO_SMALL;
  auto* out = static_cast<UCHAR*>(information);
  std::memcpy(out, fixed, fixedSize);
  if (nameBytes) {
    ULONG room = length > nameOffset ? length - nameOffset : 0;
    std::memcpy(out + nameOffset, name.data(), std::min(room, nameBytes) & ~1u);
  }
  if (length < total) return STATUS_BUFFER_OVERFLOW;
  if (dataSize) std::memcpy(out + dataOffset, data, dataSize);
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS FillValueInformation(const Value& value, KEY_VALUE_INFORMATION_CLASS infoClass, PVOID information,
                              ULONG length, ULONG* resultLength) {
  ULONG nameBytes = Bytes(value.name.size() * sizeof(WCHAR));
  ULONG dataSize = Bytes(value.data.size());
  switch (infoClass) {
    case KeyValueBasicInformation: {
      constexpr ULONG kFixed = offsetof(KEY_VALUE_BASIC_INFORMATION, Name);
      ULONG fixed[3] = {0, value.type, nameBytes};
      static_assert(sizeof(fixed) == kFixed);
      return Fill(fixed, kFixed, value.name, nullptr, 0, kFixed + nameBytes, information, length,
                  resultLength);
    }
    case KeyValueFullInformation: {
      constexpr ULONG kFixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
      ULONG dataOffset = (kFixed + nameBytes + 3u) & ~3u;
      ULONG fixed[5] = {0, value.type, dataOffset, dataSize, nameBytes};
      static_assert(sizeof(fixed) == kFixed);
      return Fill(fixed, kFixed, value.name, value.data.data(), dataSize, dataOffset, information, length,
                  resultLength);
    }
    case KeyValuePartialInformation: {
      constexpr ULONG kFixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
      ULONG fixed[3] = {0, value.type, dataSize};
      static_assert(sizeof(fixed) == kFixed);
      return Fill(fixed, kFixed, std::u16string(), value.data.data(), dataSize, kFixed, information,
                  length, resultLength);
    }
  }
  return STATUS_INVALID_PARAMETER;
}

NTSTATUS FillKeyInformation(const Key& key, KEY_INFORMATION_CLASS infoClass, PVOID information, ULONG length,
                            ULONG* resultLength) {
  ULONG nameBytes = Bytes(key.name.size() * sizeof(WCHAR));
  switch (infoClass) {
    case KeyBasicInformation: {
      constexpr ULONG kFixed = offsetof(KEY_BASIC_INFORMATION, Name);
      KEY_BASIC_INFORMATION fixed{};
      fixed.LastWriteTime.QuadPart = key.lastWriteTime;
      fixed.NameLength = nameBytes;
      return Fill(&fixed, kFixed, key.name, nullptr, 0, kFixed + nameBytes, information, length,
                  resultLength);
    }
    case KeyNodeInformation: {
      constexpr ULONG kFixed = offsetof(KEY_NODE_INFORMATION, Name);
      KEY_NODE_INFORMATION fixed{};
      fixed.LastWriteTime.QuadPart = key.lastWriteTime;
      fixed.ClassOffset = kNoClass;
      fixed.ClassLength = 0;
      fixed.NameLength = nameBytes;
      return Fill(&fixed, kFixed, key.name, nullptr, 0, kFixed + nameBytes, information, length,
                  resultLength);
    }
  }
  return STATUS_INVALID_PARAMETER;
}

}  // namespace platform::reg
