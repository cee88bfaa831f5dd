#include "net/dns_memory.h"

#include <cstring>

#include "core/global_heaps.h"

void* DNSAlloc(SIZE_T bytes) { return HeapAllocate(dnsHeap, bytes); }

void DNSFree(void* p) { HeapFree(dnsHeap, p); }

char* DNSStrDup(const char* text) {
  if (text == nullptr) return nullptr;
  SIZE_T n = std::strlen(text) + 1;
  char* copy = static_cast<char*>(DNSAlloc(n));
  if (copy != nullptr) std::memcpy(copy, text, n);
  return copy;
}

void* DNSBufferAlloc(SIZE_T bytes) {
  return dnsBufferPool != nullptr ? dnsBufferPool->Allocate(static_cast<ULONG>(bytes)) : nullptr;
}

void DNSBufferFree(void* p) {
  if (dnsBufferPool != nullptr && p != nullptr) dnsBufferPool->Free(p);
}
