// The process list of ZwQuerySystemInformation.
#include "platform/io/sysinfo.h"

#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/io/internal.h"

NTSTATUS ZwQuerySystemInformation(SYSTEM_INFORMATION_CLASS infoClass, PVOID buffer, ULONG length,
                                  ULONG* returnLength) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) PlatformBugCheck("ZwQuerySystemInformation above PASSIVE_LEVEL");
  if (infoClass != SystemProcessInformation) return STATUS_INVALID_INFO_CLASS;
  struct Item {
    ULONG pid;
    std::u16string name;
    ULONG session;
  };
  std::vector<Item> items;
  items.push_back({0, {}, 0});  // the idle process has no name
  platform::io::ProcessRef self = platform::io::LocalProcess();
  items.push_back({static_cast<ULONG>(getpid()), platform::io::Widen(self->ImageName()), 0});
  for (const platform::io::ProcessRef& p : platform::io::LiveProcesses()) {
    bool seen = false;
    for (const Item& i : items) seen = seen || i.pid == p->ProcessId();
    if (!seen) items.push_back({p->ProcessId(), platform::io::Widen(p->ImageName()), p->SessionId()});
  }
  auto align = [](SIZE_T n) { return (n + 7) & ~SIZE_T(7); };
  SIZE_T need = 0;
  for (const Item& i : items) need += align(sizeof(SYSTEM_PROCESS_INFORMATION) + (i.name.size() + 1) * 2);
  if (returnLength) *returnLength = static_cast<ULONG>(need);
  if (!buffer || length < need) return STATUS_INFO_LENGTH_MISMATCH;
  auto* at = static_cast<UCHAR*>(buffer);
  std::memset(at, 0, need);
  for (SIZE_T k = 0; k < items.size(); ++k) {
    const Item& i = items[k];
    const SIZE_T size = align(sizeof(SYSTEM_PROCESS_INFORMATION) + (i.name.size() + 1) * 2);
    auto* e = reinterpret_cast<SYSTEM_PROCESS_INFORMATION*>(at);
    e->NextEntryOffset = k + 1 < items.size() ? static_cast<ULONG>(size) : 0;
    e->NumberOfThreads = 1;
    e->UniqueProcessId = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(i.pid));
    e->SessionId = i.session;
    if (!i.name.empty()) {
      auto* name = reinterpret_cast<WCHAR*>(at + sizeof(SYSTEM_PROCESS_INFORMATION));
      std::memcpy(name, i.name.data(), i.name.size() * 2);
      e->ImageName.Buffer = name;
      e->ImageName.Length = static_cast<USHORT>(i.name.size() * 2);
      e->ImageName.MaximumLength = static_cast<USHORT>(i.name.size() * 2 + 2);
    }
    at += size;
  }
  return STATUS_SUCCESS;
}
