// The driver's global named heaps, one per component, and the resolver's
// message-buffer region. They are built before every other global object and
// destroyed after them; each pointer is null while its heap does not exist,
// and the allocate/free helpers below then do nothing.
#pragma once

#include "core/named_heap.h"

extern NamedHeap* critHeap;      // "CRIT": mutex objects
extern NamedHeap* timerHeap;     // "TIMR": timer tables
extern NamedHeap* registryHeap;  // "Registry": registry helpers' working memory
extern NamedHeap* traceHeap;     // "DBTRACE": trace registry and readers
extern NamedHeap* udpHeap;       // "UDP ": UDP socket layer
extern NamedHeap* dnsHeap;       // "DNS ": DNS resolver
extern HeapRegion* dnsBufferPool;  // 64 KB region for resolver messages ("BUSD")
extern NamedHeap* configHeap;    // "CONFIG": auto-configuration sessions
extern NamedHeap* dceHeap;       // "DCE": port sessions
extern NamedHeap* dceRedirHeap;  // "DCERedir": COM Port Control connections
extern NamedHeap* dcemHeap;      // "DCEM": status bindings, writers, clients
extern NamedHeap* uartHeap;      // "UART": masked data copies, text buffers
extern NamedHeap* sockHeap;      // "SOCK": socket layer
extern NamedHeap* telnetHeap;    // "TELNET": Telnet option records
extern NamedHeap* patMatchHeap;  // "PatMatch": pattern matchers
extern NamedHeap* sslHeap;       // "SSL ": TLS layer
extern NamedHeap* listenHeap;    // "LSTN": shared inbound ports

// Allocation from a global heap that may not exist (yet, or any more).
inline PVOID HeapAllocate(NamedHeap* heap, SIZE_T bytes) { return heap != nullptr ? heap->Allocate(bytes) : nullptr; }
inline void HeapFree(NamedHeap* heap, PVOID p) {
  if (heap != nullptr && p != nullptr) heap->Free(p);
}
