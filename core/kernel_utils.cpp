#include "core/kernel_utils.h"

#include <cstdio>

#include "platform/ke/ke.h"
#include "platform/ke/ob.h"
#include "platform/ke/object_attributes.h"
#include "platform/ke/pool.h"
#include "platform/reg/registry.h"

namespace {

constexpr ULONG kQueryTag = PoolTag("Ddk ");

HANDLE OpenKeyForReading(PCWSTR path) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, path);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE key = nullptr;
  return NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes)) ? key : nullptr;
}

bool ReadDword(HANDLE key, PCWSTR valueName, ULONG* value) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, valueName);
  alignas(8) UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)];
  ULONG length = 0;
  if (!NT_SUCCESS(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof(buffer), &length)))
    return false;
  auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
  if (info->Type != REG_DWORD || info->DataLength < sizeof(ULONG)) return false;
  RtlCopyMemory(value, info->Data, sizeof(ULONG));
  return true;
}

}  // namespace

// PASSIVE_LEVEL.
bool TokenHasGroup(PSID sid) {
  HANDLE token = nullptr;
  NTSTATUS status = ZwOpenThreadTokenEx(NtCurrentThread(), TOKEN_QUERY, TRUE, OBJ_KERNEL_HANDLE, &token);
  if (status == STATUS_NO_TOKEN) status = ZwOpenProcessTokenEx(NtCurrentProcess(), TOKEN_QUERY, OBJ_KERNEL_HANDLE, &token);
  if (!NT_SUCCESS(status)) return false;

  PVOID buffer = nullptr;
  ULONG size = 0;
  status = STATUS_BUFFER_TOO_SMALL;
  for (int attempt = 0; attempt < 4 && status == STATUS_BUFFER_TOO_SMALL; ++attempt) {
    ULONG needed = 0;
    status = ZwQueryInformationToken(token, TokenGroups, buffer, size, &needed);
    if (status == STATUS_BUFFER_TOO_SMALL) {
      if (buffer != nullptr) ExFreePoolWithTag(buffer, kQueryTag);
      buffer = needed != 0 ? ExAllocatePoolWithTag(PagedPool, needed, kQueryTag) : nullptr;
      size = buffer != nullptr ? needed : 0;
      if (buffer == nullptr) break;
    }
  }

  bool found = false;
  if (NT_SUCCESS(status) && buffer != nullptr) {
    auto* groups = static_cast<TOKEN_GROUPS*>(buffer);
    for (ULONG i = 0; i < groups->GroupCount && !found; ++i) {
      const SID_AND_ATTRIBUTES& g = groups->Groups[i];
      found = RtlEqualSid(g.Sid, sid) && (g.Attributes & SE_GROUP_USE_FOR_DENY_ONLY) == 0;
    }
  }
  if (buffer != nullptr) ExFreePoolWithTag(buffer, kQueryTag);
  ZwClose(token);
  return found;
}

// PASSIVE_LEVEL.
bool CallerUserSidText(char* out, SIZE_T size) {
  if (out == nullptr || size == 0) return false;
  out[0] = '\0';
  HANDLE token = nullptr;
  NTSTATUS status = ZwOpenThreadTokenEx(NtCurrentThread(), TOKEN_QUERY, TRUE, OBJ_KERNEL_HANDLE, &token);
  if (status == STATUS_NO_TOKEN) status = ZwOpenProcessTokenEx(NtCurrentProcess(), TOKEN_QUERY, OBJ_KERNEL_HANDLE, &token);
  if (!NT_SUCCESS(status)) return false;
  alignas(8) UCHAR buffer[sizeof(TOKEN_USER) + sizeof(SID) + SID_MAX_SUB_AUTHORITIES * sizeof(ULONG)];
  ULONG needed = 0;
  status = ZwQueryInformationToken(token, TokenUser, buffer, sizeof buffer, &needed);
  ZwClose(token);
  if (!NT_SUCCESS(status)) return false;
  const auto* sid = static_cast<const SID*>(reinterpret_cast<const TOKEN_USER*>(buffer)->User.Sid);
  unsigned long long authority = 0;
  for (UCHAR v : sid->IdentifierAuthority.Value) authority = authority << 8 | v;
  int n = std::snprintf(out, size, "S-%u-%llu", sid->Revision, authority);
  for (UCHAR i = 0; i < sid->SubAuthorityCount && n > 0 && static_cast<SIZE_T>(n) < size; ++i)
    n += std::snprintf(out + n, size - static_cast<SIZE_T>(n), "-%u", *RtlSubAuthoritySid(const_cast<SID*>(sid), i));
  if (n <= 0 || static_cast<SIZE_T>(n) >= size) {
    out[0] = '\0';
    return false;
  }
  return true;
}

// PASSIVE_LEVEL.
bool IsCallerAdministrator() {
  alignas(8) UCHAR admins[sizeof(SID) + sizeof(ULONG)];
  RtlInitializeSid(admins, &SECURITY_NT_AUTHORITY, 2);
  *RtlSubAuthoritySid(admins, 0) = SECURITY_BUILTIN_DOMAIN_RID;
  *RtlSubAuthoritySid(admins, 1) = DOMAIN_ALIAS_RID_ADMINS;
  if (!RtlValidSid(admins)) return false;
  return TokenHasGroup(admins);
}

// PASSIVE_LEVEL.
bool IsTerminalServer() {
  OSVERSIONINFOA version{};
  version.dwOSVersionInfoSize = sizeof(version);
  GetOSVersionInfo(&version);
  HANDLE key = OpenKeyForReading(u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Terminal Server");
  if (key == nullptr) return false;
  bool result = false;
  ULONG value = 0;
  if (version.dwMajorVersion < 5 && ReadDword(key, u"TSEnabled", &value)) result = value == 1;
  if (!result && ReadDword(key, u"TSAppCompat", &value)) result = value == 1;
  ZwClose(key);
  return result;
}

// PASSIVE_LEVEL.
bool GetOSVersionInfo(OSVERSIONINFOA* record) {
  if (record == nullptr || record->dwOSVersionInfoSize < sizeof(OSVERSIONINFOA)) return false;
  RtlZeroMemory(record->szCSDVersion, sizeof(record->szCSDVersion));
  HANDLE key = OpenKeyForReading(u"\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion");
  if (key != nullptr) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"CSDVersion");
    alignas(8) UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 512];
    ULONG length = 0;
    auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
    if (NT_SUCCESS(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof(buffer), &length)) &&
        info->Type == REG_SZ) {
      ULONG chars = info->DataLength / sizeof(WCHAR);
      for (ULONG i = 0; i < chars && i < 126; ++i) {
        WCHAR c;
        RtlCopyMemory(&c, info->Data + i * sizeof(WCHAR), sizeof(WCHAR));
        if (c == 0) break;
        record->szCSDVersion[i] = static_cast<CHAR>(c & 0xFF);
      }
    }
    ZwClose(key);
  }
  PsGetVersion(&record->dwMajorVersion, &record->dwMinorVersion, &record->dwBuildNumber, nullptr);
  record->dwPlatformId = 2;
  return true;
}

// Any IRQL.
int GetRandomBytes(void* buffer, ULONG length) {
  ULONG seed = static_cast<ULONG>(KeQueryPerformanceCounter(nullptr).QuadPart);
  auto* out = static_cast<UCHAR*>(buffer);
  for (ULONG i = 0; i < length; ++i) out[i] = static_cast<UCHAR>(RtlRandomEx(&seed));
  return 1;
}

ULONG ParseDecimal(const char* text) {
  ULONG value = 0;
  if (text == nullptr) return 0;
  for (; *text >= '0' && *text <= '9'; ++text) value = value * 10u + static_cast<ULONG>(*text - '0');
  return value;
}
