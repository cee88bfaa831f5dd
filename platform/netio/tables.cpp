// Local addresses from the host's interfaces and routes from the host's main
// IPv4 table (/proc/net/route), plus the overlay of created routes.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ke/pool.h"
#include "platform/netio/netio.h"

namespace {

constexpr ULONG kTag = 0x6F69744E;  // "Ntio"

std::mutex& OverlayLock() {
  static std::mutex* m = new std::mutex;  // outlives threads still running at exit
  return *m;
}
std::vector<MIB_IPFORWARD_ROW2>& Overlay() {
  static auto* rows = new std::vector<MIB_IPFORWARD_ROW2>;
  return *rows;
}

UCHAR PrefixLength(ULONG networkMask) {
  ULONG m = ntohl(networkMask);
  UCHAR n = 0;
  while (n < 32 && (m & (0x80000000u >> n)) != 0) ++n;
  return n;
}

NETIO_INET_ADDRESS Inet(ULONG networkAddress) { return NETIO_INET_ADDRESS{AF_INET_FAMILY, 0, networkAddress}; }

std::vector<MIB_IPFORWARD_ROW2> MachineRoutes() {
  std::vector<MIB_IPFORWARD_ROW2> rows;
  std::ifstream in("/proc/net/route");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
    if (!(fields >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    if ((std::strtoul(flags.c_str(), nullptr, 16) & 1) == 0) continue;  // not up
    MIB_IPFORWARD_ROW2 row{};
    row.InterfaceIndex = if_nametoindex(iface.c_str());
    // The file shows each address as the hexadecimal of its in-memory value.
    row.DestinationPrefix.Prefix = Inet(ULONG(std::strtoul(dest.c_str(), nullptr, 16)));
    row.DestinationPrefix.PrefixLength = PrefixLength(ULONG(std::strtoul(mask.c_str(), nullptr, 16)));
    row.NextHop = Inet(ULONG(std::strtoul(gateway.c_str(), nullptr, 16)));
    row.Metric = ULONG(std::strtoul(metric.c_str(), nullptr, 10));
    row.Protocol = MIB_IPPROTO_LOCAL;
    row.Loopback = iface == "lo";
    rows.push_back(row);
  }
  return rows;
}

bool SameRoute(const MIB_IPFORWARD_ROW2& a, const MIB_IPFORWARD_ROW2& b) {
  return a.DestinationPrefix.Prefix.sin_addr == b.DestinationPrefix.Prefix.sin_addr &&
         a.DestinationPrefix.PrefixLength == b.DestinationPrefix.PrefixLength &&
         a.NextHop.sin_addr == b.NextHop.sin_addr && a.InterfaceIndex == b.InterfaceIndex;
}

template <typename Table, typename Row>
Table* MakeTable(const std::vector<Row>& rows) {
  SIZE_T bytes = sizeof(Table) + sizeof(Row) * (rows.empty() ? 0 : rows.size() - 1);
  auto* table = static_cast<Table*>(ExAllocatePoolWithTag(PagedPool, bytes, kTag));
  if (table == nullptr) return nullptr;
  std::memset(table, 0, bytes);
  table->NumEntries = ULONG(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) table->Table[i] = rows[i];
  return table;
}

}  // namespace

NTSTATUS GetUnicastIpAddressTable(ADDRESS_FAMILY family, MIB_UNICASTIPADDRESS_TABLE** table) {
  if (table == nullptr) return STATUS_INVALID_PARAMETER;
  *table = nullptr;
  if (family != AF_INET_FAMILY && family != AF_UNSPEC_FAMILY) return STATUS_NOT_SUPPORTED;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return STATUS_UNSUCCESSFUL;
  std::vector<MIB_UNICASTIPADDRESS_ROW> rows;
  for (ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
    if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_INET) continue;
    MIB_UNICASTIPADDRESS_ROW row{};
    row.Address = Inet(reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr);
    row.InterfaceIndex = if_nametoindex(p->ifa_name);
    if (p->ifa_netmask != nullptr)
      row.OnLinkPrefixLength = PrefixLength(reinterpret_cast<sockaddr_in*>(p->ifa_netmask)->sin_addr.s_addr);
    rows.push_back(row);
  }
  freeifaddrs(list);
  *table = MakeTable<MIB_UNICASTIPADDRESS_TABLE>(rows);
  return *table != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS GetIpForwardTable2(ADDRESS_FAMILY family, MIB_IPFORWARD_TABLE2** table) {
  if (table == nullptr) return STATUS_INVALID_PARAMETER;
  *table = nullptr;
  if (family != AF_INET_FAMILY && family != AF_UNSPEC_FAMILY) return STATUS_NOT_SUPPORTED;
  std::vector<MIB_IPFORWARD_ROW2> rows = MachineRoutes();
  {
    std::lock_guard<std::mutex> lock(OverlayLock());
    rows.insert(rows.end(), Overlay().begin(), Overlay().end());
  }
  *table = MakeTable<MIB_IPFORWARD_TABLE2>(rows);
  return *table != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

void FreeMibTable(PVOID table) {
  if (table != nullptr) ExFreePoolWithTag(table, kTag);
}

void InitializeIpForwardEntry(MIB_IPFORWARD_ROW2* row) {
  if (row == nullptr) return;
  std::memset(row, 0, sizeof *row);
  row->Metric = 0xFFFFFFFFu;
  row->Protocol = MIB_IPPROTO_OTHER;
}

NTSTATUS CreateIpForwardEntry2(const MIB_IPFORWARD_ROW2* row) {
  if (row == nullptr || row->DestinationPrefix.Prefix.si_family != AF_INET_FAMILY ||
      row->DestinationPrefix.PrefixLength > 32)
    return STATUS_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(OverlayLock());
  for (const MIB_IPFORWARD_ROW2& r : Overlay())
    if (SameRoute(r, *row)) return STATUS_OBJECT_NAME_COLLISION;
  for (const MIB_IPFORWARD_ROW2& r : MachineRoutes())
    if (SameRoute(r, *row)) return STATUS_OBJECT_NAME_COLLISION;
  Overlay().push_back(*row);
  return STATUS_SUCCESS;
}

NTSTATUS DeleteIpForwardEntry2(const MIB_IPFORWARD_ROW2* row) {
  if (row == nullptr) return STATUS_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(OverlayLock());
  auto& overlay = Overlay();
  for (auto it = overlay.begin(); it != overlay.end(); ++it) {
    if (SameRoute(*it, *row)) {
      overlay.erase(it);
      return STATUS_SUCCESS;
    }
  }
  for (const MIB_IPFORWARD_ROW2& r : MachineRoutes())
    if (SameRoute(r, *row)) return STATUS_ACCESS_DENIED;
  return STATUS_NOT_FOUND;
}

namespace platform::netio {

ULONG OverlayCount() {
  std::lock_guard<std::mutex> lock(OverlayLock());
  return ULONG(Overlay().size());
}

void ClearOverlay() {
  std::lock_guard<std::mutex> lock(OverlayLock());
  Overlay().clear();
}

}  // namespace platform::netio
