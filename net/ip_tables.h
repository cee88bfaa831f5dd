// Snapshots of the machine's local IPv4 addresses and IPv4 route table,
// through the IP helper routines; the route table can also install and
// remove the host routes this driver owns.
#pragma once

#include "platform/netio/netio.h"

// The IPv4 mask of a prefix length, in network byte order.
// STATUS_INVALID_PARAMETER for a length above 32 or no output.
NTSTATUS PrefixLengthToMask(ULONG length, ULONG* mask);

class IPAddressTable {
 public:
  IPAddressTable() { Refresh(); }
  ~IPAddressTable() { FreeMibTable(table_); }
  IPAddressTable(const IPAddressTable&) = delete;
  IPAddressTable& operator=(const IPAddressTable&) = delete;

  NTSTATUS Refresh();
  ULONG GetCount() const { return table_ != nullptr ? table_->NumEntries : 0; }
  // 0 for an index out of range.
  ULONG GetAddress(ULONG i) const;  // network byte order
  ULONG GetInterfaceIndex(ULONG i) const;
  ULONG GetMask(ULONG i) const;  // network byte order

 private:
  MIB_UNICASTIPADDRESS_TABLE* table_ = nullptr;
};

class IPRouteTable {
 public:
  IPRouteTable() { Refresh(); }
  ~IPRouteTable() { FreeMibTable(table_); }
  IPRouteTable(const IPRouteTable&) = delete;
  IPRouteTable& operator=(const IPRouteTable&) = delete;

  NTSTATUS Refresh();
  ULONG GetCount() const { return table_ != nullptr ? table_->NumEntries : 0; }
  // 0 for an index out of range; addresses and masks in network byte order.
  ULONG GetDestination(ULONG i) const;
  ULONG GetMask(ULONG i) const;
  ULONG GetMetric(ULONG i) const;
  ULONG GetGateway(ULONG i) const;
  ULONG GetInterfaceIndex(ULONG i) const;
  ULONG GetProtocol(ULONG i) const;

  // Installs a route made by this driver (protocol 3); addresses and mask in
  // network byte order. Refreshes the snapshot on success.
  bool AddRoute(ULONG destination, ULONG mask, ULONG gateway, ULONG metric, ULONG interfaceIndex);
  // Removes the route this driver made to exactly this destination, mask,
  // gateway and interface; a route someone else made is never touched. True
  // also when no such route is there.
  bool DeleteRoute(ULONG destination, ULONG mask, ULONG gateway, ULONG interfaceIndex);

 private:
  MIB_IPFORWARD_TABLE2* table_ = nullptr;
};
