// Memory descriptor lists: a driver describes a buffer, locks it and maps it
// into the calling process. Pages that are mapped into a caller are moved
// into shared memory (a memory file), so a client process of the device
// socket sees the same bytes as the driver.
#pragma once

#include "platform/io/io.h"

constexpr ULONG PAGE_SIZE = 4096;
constexpr ULONG PAGE_SHIFT = 12;

using CSHORT = std::int16_t;

struct MDL {
  MDL* Next;
  CSHORT Size;  // bytes of the MDL with its page array
  CSHORT MdlFlags;
  PVOID Process;  // the process a user mapping belongs to (platform-internal use)
  PVOID MappedSystemVa;
  PVOID StartVa;  // page-aligned start
  ULONG ByteCount;
  ULONG ByteOffset;  // of the buffer in its first page
};

constexpr CSHORT MDL_MAPPED_TO_SYSTEM_VA = 0x0001;
constexpr CSHORT MDL_PAGES_LOCKED = 0x0002;
constexpr CSHORT MDL_SOURCE_IS_NONPAGED_POOL = 0x0004;
constexpr CSHORT MDL_ALLOCATED_FIXED_SIZE = 0x0008;
constexpr CSHORT MDL_MAPPING_CAN_FAIL = 0x2000;

enum LOCK_OPERATION { IoReadAccess, IoWriteAccess, IoModifyAccess };
enum MEMORY_CACHING_TYPE { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 };
enum MM_PAGE_PRIORITY { LowPagePriority = 0, NormalPagePriority = 16, HighPagePriority = 32 };

inline ULONG_PTR PAGE_ALIGN_ADDRESS(const void* va) { return reinterpret_cast<ULONG_PTR>(va) & ~ULONG_PTR(PAGE_SIZE - 1); }
inline ULONG BYTE_OFFSET(const void* va) { return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(va) & (PAGE_SIZE - 1)); }
inline ULONG ADDRESS_AND_SIZE_TO_SPAN_PAGES(const void* va, SIZE_T size) {
  return static_cast<ULONG>((BYTE_OFFSET(va) + size + PAGE_SIZE - 1) >> PAGE_SHIFT);
}

// Bytes an MDL for the buffer needs (header and page array).
SIZE_T MmSizeOfMdl(PVOID base, SIZE_T length);
// Describes the buffer in caller-provided MDL storage of MmSizeOfMdl bytes.
void MmInitializeMdl(PMDL mdl, PVOID base, SIZE_T length);
PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer, BOOLEAN chargeQuota, PIRP irp);
void IoFreeMdl(PMDL mdl);
void MmBuildMdlForNonPagedPool(PMDL mdl);
void MmProbeAndLockPages(PMDL mdl, KPROCESSOR_MODE accessMode, LOCK_OPERATION operation);
void MmUnlockPages(PMDL mdl);
// KernelMode: the buffer's own address. UserMode: maps the pages into the
// current caller's process and returns the buffer's address there (with its
// offset in the first page); null when that fails (never raises).
PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE accessMode, MEMORY_CACHING_TYPE cacheType,
                                   PVOID requestedAddress, ULONG bugCheckOnFailure, ULONG priority);
// Undoes a user mapping; runs in the process the pages were mapped into.
void MmUnmapLockedPages(PVOID baseAddress, PMDL mdl);

inline PVOID MmGetMdlVirtualAddress(PMDL mdl) { return static_cast<char*>(mdl->StartVa) + mdl->ByteOffset; }
inline ULONG MmGetMdlByteCount(PMDL mdl) { return mdl->ByteCount; }
inline ULONG MmGetMdlByteOffset(PMDL mdl) { return mdl->ByteOffset; }
inline PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG priority) {
  (void)priority;
  return mdl->MappedSystemVa ? mdl->MappedSystemVa : MmGetMdlVirtualAddress(mdl);
}

namespace platform::io {
// User mappings not yet undone, in every process (for leak checks).
SIZE_T OutstandingUserMappings();
}  // namespace platform::io
