// Pool memory with per-tag accounting, so that tests and the host can prove
// that nothing is left allocated after a component is torn down.
#pragma once

#include <functional>

#include "platform/ke/ntdef.h"

enum POOL_TYPE {
  NonPagedPool = 0,
  PagedPool = 1,
  NonPagedPoolMustSucceed = 2,
  NonPagedPoolCacheAligned = 4,
  PagedPoolCacheAligned = 5,
  NonPagedPoolNx = 512,
};

// The tag whose bytes in memory read as the four characters, as pool tags do.
constexpr ULONG PoolTag(const char (&t)[5]) {
  return static_cast<ULONG>(static_cast<UCHAR>(t[0])) | static_cast<ULONG>(static_cast<UCHAR>(t[1])) << 8 |
         static_cast<ULONG>(static_cast<UCHAR>(t[2])) << 16 | static_cast<ULONG>(static_cast<UCHAR>(t[3])) << 24;
}

// Paged types (odd numbers) may not be allocated at DISPATCH_LEVEL.
PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag);
PVOID ExAllocatePool(POOL_TYPE type, SIZE_T bytes);  // tag "None"
// A wrong tag, a foreign pointer or a double free stops the process.
void ExFreePoolWithTag(PVOID p, ULONG tag);
void ExFreePool(PVOID p);

namespace platform::pool {

struct TagUsage {
  ULONG tag;
  SIZE_T allocations;  // outstanding
  SIZE_T bytes;        // outstanding
};

SIZE_T OutstandingAllocations(ULONG tag);
SIZE_T OutstandingBytes(ULONG tag);
SIZE_T TotalOutstandingAllocations();
// Every tag with outstanding allocations.
void ForEachOutstanding(const std::function<void(const TagUsage&)>& visit);
// Text of a tag ("Ddk "), for messages.
void TagText(ULONG tag, char out[5]);

// The next `count` allocations with `tag` (0: any tag) fail, for tests of
// out-of-memory paths. Count 0 switches injection off.
void InjectFailures(ULONG tag, ULONG count);

}  // namespace platform::pool
