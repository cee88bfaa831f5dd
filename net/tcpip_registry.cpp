#include "net/tcpip_registry.h"

#include <cstddef>
#include <cstring>
#include <string>

#include "platform/ke/ob.h"
#include "platform/ke/object_attributes.h"
#include "platform/ke/rtl.h"
#include "platform/reg/registry.h"

const char* const servicesKeyPath = "\\Registry\\Machine\\System\\CurrentControlSet\\Services";

namespace {
std::u16string Widen(const char* text) {
  std::u16string out;
  for (; *text; ++text) out.push_back(WCHAR(UCHAR(*text)));
  return out;
}
}  // namespace

HANDLE OpenSettingsKey(const char* path, HANDLE root) {
  if (path == nullptr) return nullptr;
  std::u16string full = Widen(path);
  if (root == nullptr && path[0] != '\\') full = Widen(servicesKeyPath) + u"\\" + full;
  UNICODE_STRING name;
  name.Buffer = full.data();
  name.Length = USHORT(full.size() * sizeof(WCHAR));
  name.MaximumLength = name.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, root, nullptr);
  HANDLE key = nullptr;
  if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) return nullptr;
  return key;
}

void CloseSettingsKey(HANDLE key) {
  if (key != nullptr) ZwClose(key);
}

bool ReadSettingsText(HANDLE key, const char* name, char* out, ULONG size, bool firstOnly) {
  if (key == nullptr || out == nullptr || size == 0) return false;
  out[0] = '\0';
  std::u16string wide = Widen(name);
  UNICODE_STRING valueName{USHORT(wide.size() * 2), USHORT(wide.size() * 2), wide.data()};
  ULONG needed = 0;
  alignas(8) UCHAR small[16];
  NTSTATUS status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, small, sizeof small, &needed);
  if (status != STATUS_BUFFER_OVERFLOW && status != STATUS_BUFFER_TOO_SMALL && !NT_SUCCESS(status)) return false;
  if (needed == 0) needed = sizeof small;
  std::string storage(needed + 8, '\0');
  auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(storage.data());
  if (!NT_SUCCESS(ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, info, needed, &needed))) return false;
  if (info->Type != REG_SZ && info->Type != REG_EXPAND_SZ && info->Type != REG_MULTI_SZ) return false;
  ULONG chars = info->DataLength / 2;
  const UCHAR* data = info->Data;
  ULONG n = 0;
  for (ULONG i = 0; i < chars && n + 1 < size; ++i) {
    WCHAR c = WCHAR(data[2 * i] | (data[2 * i + 1] << 8));
    if (c == 0) {
      if (info->Type != REG_MULTI_SZ || firstOnly) break;
      // Between the strings of a multi-string; the end is two NULs.
      if (i + 1 >= chars || (data[2 * i + 2] | data[2 * i + 3]) == 0) break;
      out[n++] = ',';
      continue;
    }
    out[n++] = char(c & 0xFF);
  }
  out[n] = '\0';
  return n > 0;
}

bool EnumerateSettingsKey(HANDLE key, ULONG index, char* out, ULONG size) {
  if (key == nullptr || out == nullptr || size == 0) return false;
  alignas(8) UCHAR buffer[512];
  ULONG needed = 0;
  if (!NT_SUCCESS(ZwEnumerateKey(key, index, KeyBasicInformation, buffer, sizeof buffer, &needed))) return false;
  auto* info = reinterpret_cast<KEY_BASIC_INFORMATION*>(buffer);
  ULONG chars = info->NameLength / 2;
  ULONG n = 0;
  for (; n < chars && n + 1 < size; ++n) out[n] = char(info->Name[n] & 0xFF);
  out[n] = '\0';
  return true;
}
