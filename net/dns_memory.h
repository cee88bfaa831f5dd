// Memory of the resolver: messages, questions, records and their arrays come
// from the resolver's heap (dnsHeap); serialised messages and their buffer
// objects come from the fixed 64 KB message-buffer region (dnsBufferPool), so
// that serialising a query needs no general allocation.
#pragma once

#include "platform/ke/ntdef.h"

// Null when the heap has no memory (or does not exist). PASSIVE_LEVEL.
void* DNSAlloc(SIZE_T bytes);
void DNSFree(void* p);
// A copy of text in dnsHeap, or null.
char* DNSStrDup(const char* text);

void* DNSBufferAlloc(SIZE_T bytes);
void DNSBufferFree(void* p);

// Class-specific allocation for the resolver's objects.
struct DNSHeapObject {
  static void* operator new(SIZE_T bytes) noexcept { return DNSAlloc(bytes); }
  static void operator delete(void* p) noexcept { DNSFree(p); }
};
