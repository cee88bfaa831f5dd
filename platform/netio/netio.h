// The IP helper routines stand-in: the machine's local IPv4 addresses and its
// IPv4 route table, read from the host, and the routes that the driver
// creates, which are kept in an overlay of our own. The machine's own routes
// are never changed: creating a route adds it to the overlay, deleting one
// removes it from the overlay, and deleting a machine route is refused.
//
// Addresses in the rows are in network byte order. Only AF_INET is served.
// PASSIVE_LEVEL.
#pragma once

#include "platform/ke/ntdef.h"

using ADDRESS_FAMILY = USHORT;
using NET_IFINDEX = ULONG;
constexpr ADDRESS_FAMILY AF_UNSPEC_FAMILY = 0;
constexpr ADDRESS_FAMILY AF_INET_FAMILY = 2;

// Who made a route.
enum NL_ROUTE_PROTOCOL : ULONG {
  MIB_IPPROTO_OTHER = 1,
  MIB_IPPROTO_LOCAL = 2,
  MIB_IPPROTO_NETMGMT = 3,
};

// An IPv4 socket address as the rows carry it.
struct NETIO_INET_ADDRESS {
  ADDRESS_FAMILY si_family;
  USHORT sin_port;  // network order
  ULONG sin_addr;   // network order
};

struct IP_ADDRESS_PREFIX {
  NETIO_INET_ADDRESS Prefix;
  UCHAR PrefixLength;
};

// One local unicast address.
struct MIB_UNICASTIPADDRESS_ROW {
  NETIO_INET_ADDRESS Address;
  NET_IFINDEX InterfaceIndex;
  UCHAR OnLinkPrefixLength;
};

struct MIB_UNICASTIPADDRESS_TABLE {
  ULONG NumEntries;
  MIB_UNICASTIPADDRESS_ROW Table[1];
};

// One route.
struct MIB_IPFORWARD_ROW2 {
  NET_IFINDEX InterfaceIndex;
  IP_ADDRESS_PREFIX DestinationPrefix;
  NETIO_INET_ADDRESS NextHop;
  ULONG Metric;
  NL_ROUTE_PROTOCOL Protocol;
  BOOLEAN Loopback;
};

struct MIB_IPFORWARD_TABLE2 {
  ULONG NumEntries;
  MIB_IPFORWARD_ROW2 Table[1];
};

// A table freed with FreeMibTable; STATUS_NOT_SUPPORTED for other families.
NTSTATUS GetUnicastIpAddressTable(ADDRESS_FAMILY family, MIB_UNICASTIPADDRESS_TABLE** table);
// The machine's routes followed by the overlay's.
NTSTATUS GetIpForwardTable2(ADDRESS_FAMILY family, MIB_IPFORWARD_TABLE2** table);
void FreeMibTable(PVOID table);
// Defaults: everything zero, metric and protocol unset.
void InitializeIpForwardEntry(MIB_IPFORWARD_ROW2* row);
// Adds the route to the overlay; STATUS_OBJECT_NAME_COLLISION when the same
// destination, prefix, next hop and interface is there already.
NTSTATUS CreateIpForwardEntry2(const MIB_IPFORWARD_ROW2* row);
// Removes the overlay route with the same destination, prefix, next hop and
// interface; STATUS_ACCESS_DENIED for a machine route, STATUS_NOT_FOUND when
// there is none.
NTSTATUS DeleteIpForwardEntry2(const MIB_IPFORWARD_ROW2* row);

namespace platform::netio {

// The number of routes in the overlay (for tests).
ULONG OverlayCount();
// Empties the overlay (for tests).
void ClearOverlay();

// Fills the TCP/IP settings that the resolver reads (NameServer and
// SearchList under ...\Services\Tcpip\Parameters) from a resolver
// configuration file in the resolv.conf format, for each value the registry
// does not set yet. Returns true when the file was read.
bool FillTcpipSettingsFrom(const char* resolvConfPath);

}  // namespace platform::netio
