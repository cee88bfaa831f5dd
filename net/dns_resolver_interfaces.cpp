// Name servers of the machine's interfaces: each local IPv4 address, in the
// order of its interface's default-route metric (lowest first; equal metrics
// keep the address table's order), is matched against the DhcpIPAddress and
// IPAddress values of the subkeys of Tcpip\Parameters\Interfaces; each value
// that matches gives that subkey's NameServer and DhcpNameServer servers.
#include <cstring>

#include "net/dns_resolver.h"
#include "net/dotted_address.h"
#include "net/ip_tables.h"
#include "net/tcpip_registry.h"

namespace {

struct LocalAddress {
  ULONG address;  // network byte order
  ULONG metric;
};

// The first address of a value: its first 19 characters, digits and dots
// only, in network byte order; 0 when it is none.
ULONG FirstAddress(const char* text) {
  char head[20];
  ULONG n = 0;
  while (n < 19 && text[n] != '\0' && text[n] != ',') {
    if (!((text[n] >= '0' && text[n] <= '9') || text[n] == '.')) return 0;
    head[n] = text[n];
    ++n;
  }
  head[n] = '\0';
  ULONG address = 0;
  if (!ParseDottedAddress(head, &address)) return 0;
  ULONG out;
  UCHAR* b = reinterpret_cast<UCHAR*>(&out);
  b[0] = UCHAR(address >> 24);
  b[1] = UCHAR(address >> 16);
  b[2] = UCHAR(address >> 8);
  b[3] = UCHAR(address);
  return out;
}

}  // namespace

void DNSResolver::LoadInterfaceServers(ULONG* list, ULONG& count) {
  IPAddressTable addresses;
  ULONG total = addresses.GetCount();
  if (total == 0) return;
  auto* locals = static_cast<LocalAddress*>(DNSAlloc(sizeof(LocalAddress) * total));
  if (locals == nullptr) return;
  IPRouteTable routes;
  for (ULONG i = 0; i < total; ++i) {
    locals[i] = {addresses.GetAddress(i), 0xFFFFFFFFu};
    for (ULONG r = 0; r < routes.GetCount(); ++r) {
      if (routes.GetInterfaceIndex(r) == addresses.GetInterfaceIndex(i) && routes.GetMask(r) == 0) {
        locals[i].metric = routes.GetMetric(r);
        break;
      }
    }
  }
  // A stable insertion sort by metric.
  for (ULONG i = 1; i < total; ++i) {
    LocalAddress v = locals[i];
    ULONG j = i;
    while (j > 0 && locals[j - 1].metric > v.metric) {
      locals[j] = locals[j - 1];
      --j;
    }
    locals[j] = v;
  }
  HANDLE interfaces = OpenSettingsKey("Tcpip\\Parameters\\Interfaces");
  if (interfaces != nullptr) {
    char name[256];
    char value[64];
    for (ULONG i = 0; i < total && count < kMaxServers; ++i) {
      for (ULONG k = 0; EnumerateSettingsKey(interfaces, k, name, sizeof name); ++k) {
        HANDLE sub = OpenSettingsKey(name, interfaces);
        if (sub == nullptr) continue;
        bool matched = false;
        for (const char* valueName : {"DhcpIPAddress", "IPAddress"}) {
          if (ReadSettingsText(sub, valueName, value, sizeof value, true) &&
              FirstAddress(value) == locals[i].address) {
            ParseNameServerValues(sub, list, count);
            matched = true;
          }
        }
        CloseSettingsKey(sub);
        if (matched) break;
      }
    }
    CloseSettingsKey(interfaces);
  }
  DNSFree(locals);
}
