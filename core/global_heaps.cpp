#include "core/global_heaps.h"

#include <new>

#include "core/global_objects.h"

NamedHeap* critHeap = nullptr;
NamedHeap* timerHeap = nullptr;
NamedHeap* registryHeap = nullptr;
NamedHeap* traceHeap = nullptr;
NamedHeap* udpHeap = nullptr;
NamedHeap* dnsHeap = nullptr;
HeapRegion* dnsBufferPool = nullptr;
NamedHeap* configHeap = nullptr;
NamedHeap* dceHeap = nullptr;
NamedHeap* dceRedirHeap = nullptr;
NamedHeap* dcemHeap = nullptr;
NamedHeap* uartHeap = nullptr;
NamedHeap* sockHeap = nullptr;
NamedHeap* telnetHeap = nullptr;
NamedHeap* patMatchHeap = nullptr;
NamedHeap* sslHeap = nullptr;
NamedHeap* listenHeap = nullptr;

namespace {

// A heap whose first region stays for the driver's lifetime: one 8-byte block
// is taken at construction and never given back.
struct KeptHeap : NamedHeap {
  KeptHeap(const char* name, POOL_TYPE type, ULONGLONG minRegion) : NamedHeap(name, type, 0, minRegion) {
    Allocate(8);
  }
};

struct DnsBufferPool {
  alignas(8) UCHAR buffer[65536];
  HeapRegion region{buffer, sizeof(buffer)};
};

// The heaps in their construction order; members are destroyed in reverse.
struct GlobalHeaps {
  NamedHeap crit{"CRIT", NonPagedPool, 0, 0x20000};
  NamedHeap timer{"TIMR", NonPagedPool, 0, 0x8000};
  KeptHeap registry{"Registry", PagedPool, 0x8000};
  NamedHeap trace{"DBTRACE", PagedPool, 0, 0x8000};
  KeptHeap udp{"UDP ", NonPagedPool, 0x20000};
  NamedHeap dns{"DNS ", PagedPool, 0, 0x4000};
  DnsBufferPool dnsBuffers;
  NamedHeap config{"CONFIG", PagedPool, 0, 0x10000};
  NamedHeap dce{"DCE", PagedPool, 0, 0x8000};
  KeptHeap dceRedir{"DCERedir", PagedPool, 0x8000};
  NamedHeap dcem{"DCEM", NonPagedPool, 0, 0x4000};
  NamedHeap uart{"UART", NonPagedPool, 0, 0x20000};
  KeptHeap sock{"SOCK", NonPagedPool, 0x20000};
  NamedHeap telnet{"TELNET", PagedPool, 0, 8192};
  NamedHeap patMatch{"PatMatch", PagedPool, 0, 0x4000};
  KeptHeap ssl{"SSL ", PagedPool, 0x20000};
  KeptHeap listen{"LSTN", NonPagedPool, 4096};

  GlobalHeaps() { Publish(this); }
  ~GlobalHeaps() { Publish(nullptr); }

  static void Publish(GlobalHeaps* h) {
    critHeap = h ? &h->crit : nullptr;
    timerHeap = h ? &h->timer : nullptr;
    registryHeap = h ? &h->registry : nullptr;
    traceHeap = h ? &h->trace : nullptr;
    udpHeap = h ? &h->udp : nullptr;
    dnsHeap = h ? &h->dns : nullptr;
    dnsBufferPool = h ? &h->dnsBuffers.region : nullptr;
    configHeap = h ? &h->config : nullptr;
    dceHeap = h ? &h->dce : nullptr;
    dceRedirHeap = h ? &h->dceRedir : nullptr;
    dcemHeap = h ? &h->dcem : nullptr;
    uartHeap = h ? &h->uart : nullptr;
    sockHeap = h ? &h->sock : nullptr;
    telnetHeap = h ? &h->telnet : nullptr;
    patMatchHeap = h ? &h->patMatch : nullptr;
    sslHeap = h ? &h->ssl : nullptr;
    listenHeap = h ? &h->listen : nullptr;
  }
};

// Built before the other global objects of the driver and destroyed after them.
GlobalObject<GlobalHeaps> globalHeaps;
COMSTRAND_GLOBAL_ROW GlobalObjectRow heapsRow(GlobalRow::heaps, [] { globalHeaps.Build(); });

}  // namespace
