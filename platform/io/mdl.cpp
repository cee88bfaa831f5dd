// MDLs and the mapping of locked pages into the calling process.
#include "platform/io/mdl.h"

#include <map>
#include <mutex>

#include "platform/io/internal.h"
#include "platform/io/shared_pages.h"
#include "platform/ke/pool.h"

namespace {
constexpr ULONG kTag = PoolTag("IoMd");

struct UserMapping {
  platform::io::ProcessRef process;
  platform::io::SharedRange range;
};
std::mutex gLock;
std::map<std::pair<platform::io::Process*, ULONG_PTR>, UserMapping> gMappings;  // by process and view address
}  // namespace

SIZE_T MmSizeOfMdl(PVOID base, SIZE_T length) {
  return sizeof(MDL) + sizeof(ULONG_PTR) * ADDRESS_AND_SIZE_TO_SPAN_PAGES(base, length);
}

void MmInitializeMdl(PMDL mdl, PVOID base, SIZE_T length) {
  mdl->Next = nullptr;
  mdl->Size = static_cast<CSHORT>(MmSizeOfMdl(base, length));
  mdl->MdlFlags = 0;
  mdl->Process = nullptr;
  mdl->MappedSystemVa = nullptr;
  mdl->StartVa = reinterpret_cast<PVOID>(PAGE_ALIGN_ADDRESS(base));
  mdl->ByteCount = static_cast<ULONG>(length);
  mdl->ByteOffset = BYTE_OFFSET(base);
}

PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer, BOOLEAN chargeQuota, PIRP irp) {
  (void)chargeQuota;
  SIZE_T size = MmSizeOfMdl(virtualAddress, length);
  auto* mdl = static_cast<PMDL>(ExAllocatePoolWithTag(NonPagedPool, size, kTag));
  if (!mdl) return nullptr;
  MmInitializeMdl(mdl, virtualAddress, length);
  mdl->MdlFlags |= MDL_ALLOCATED_FIXED_SIZE;
  if (irp) {
    if (!secondaryBuffer) {
      irp->MdlAddress = mdl;
    } else {
      PMDL last = irp->MdlAddress;
      while (last && last->Next) last = last->Next;
      if (last) last->Next = mdl;
    }
  }
  return mdl;
}

void IoFreeMdl(PMDL mdl) {
  if (!mdl) return;
  if (mdl->Process) PlatformBugCheck("IoFreeMdl of MDL %p that is still mapped into a process", mdl);
  ExFreePoolWithTag(mdl, kTag);
}

void MmBuildMdlForNonPagedPool(PMDL mdl) {
  mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
  mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
}

void MmProbeAndLockPages(PMDL mdl, KPROCESSOR_MODE accessMode, LOCK_OPERATION operation) {
  (void)accessMode;
  (void)operation;
  if (mdl->MdlFlags & MDL_PAGES_LOCKED) PlatformBugCheck("MmProbeAndLockPages of MDL %p whose pages are locked", mdl);
  mdl->MdlFlags |= MDL_PAGES_LOCKED;
}

void MmUnlockPages(PMDL mdl) {
  if (mdl->Process) PlatformBugCheck("MmUnlockPages of MDL %p that is still mapped into a process", mdl);
  mdl->MdlFlags &= static_cast<CSHORT>(~MDL_PAGES_LOCKED);
}

PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE accessMode, MEMORY_CACHING_TYPE cacheType,
                                   PVOID requestedAddress, ULONG bugCheckOnFailure, ULONG priority) {
  (void)cacheType;
  (void)requestedAddress;
  (void)bugCheckOnFailure;
  (void)priority;
  if (!(mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL)))
    PlatformBugCheck("MmMapLockedPagesSpecifyCache of MDL %p that is neither locked nor built", mdl);
  if (accessMode == KernelMode) {
    mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
    return mdl->MappedSystemVa;
  }
  if (KeGetCurrentIrql() > APC_LEVEL) PlatformBugCheck("user mapping above APC_LEVEL");
  if (mdl->Process) PlatformBugCheck("MDL %p is already mapped into a process", mdl);
  platform::io::ProcessRef process = platform::io::CurrentProcessRef();
  const ULONG_PTR start = reinterpret_cast<ULONG_PTR>(mdl->StartVa);
  const SIZE_T size = static_cast<SIZE_T>(ADDRESS_AND_SIZE_TO_SPAN_PAGES(MmGetMdlVirtualAddress(mdl), mdl->ByteCount))
                      << PAGE_SHIFT;
  UserMapping m{process, {}};
  if (!platform::io::SharePages(start, size, &m.range)) return nullptr;
  ULONG_PTR address = process->MapView(m.range.pieces, size);
  if (!address) {
    platform::io::ReleasePages(m.range);
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> hold(gLock);
    gMappings[{process.get(), address}] = std::move(m);
  }
  mdl->Process = process.get();
  return reinterpret_cast<PVOID>(address + mdl->ByteOffset);
}

void MmUnmapLockedPages(PVOID baseAddress, PMDL mdl) {
  if (!mdl->Process) {
    mdl->MdlFlags &= static_cast<CSHORT>(~MDL_MAPPED_TO_SYSTEM_VA);
    return;  // a system mapping: nothing to undo
  }
  platform::io::Process* process = platform::io::CurrentProcess();
  if (process != mdl->Process)
    PlatformBugCheck("MmUnmapLockedPages of MDL %p outside the process it is mapped into", mdl);
  const ULONG_PTR address = PAGE_ALIGN_ADDRESS(baseAddress);
  UserMapping m;
  {
    std::lock_guard<std::mutex> hold(gLock);
    auto it = gMappings.find({process, address});
    if (it == gMappings.end()) PlatformBugCheck("MmUnmapLockedPages of %p, which is not a mapping", baseAddress);
    m = std::move(it->second);
    gMappings.erase(it);
  }
  process->UnmapView(address);
  platform::io::ReleasePages(m.range);
  mdl->Process = nullptr;
}

namespace platform::io {
SIZE_T OutstandingUserMappings() {
  std::lock_guard<std::mutex> hold(gLock);
  return gMappings.size();
}

// Undoes what a process that went away left mapped; returns how many.
SIZE_T DropMappingsOf(Process* process) {
  std::vector<UserMapping> dropped;
  {
    std::lock_guard<std::mutex> hold(gLock);
    for (auto it = gMappings.begin(); it != gMappings.end();) {
      if (it->first.first == process) {
        process->UnmapView(it->first.second);
        dropped.push_back(std::move(it->second));
        it = gMappings.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& m : dropped) ReleasePages(m.range);
  return dropped.size();
}
}  // namespace platform::io
