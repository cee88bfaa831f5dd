#include "net/ip_tables.h"

#include <cstring>

namespace {


ULONG NetworkMask(ULONG length) {
  ULONG host = length == 0 ? 0 : 0xFFFFFFFFu << (32 - length);
  const unsigned char b[4] = {UCHAR(host >> 24), UCHAR(host >> 16), UCHAR(host >> 8), UCHAR(host)};
  ULONG out;
  std::memcpy(&out, b, 4);
  return out;
}
// The number of leading one bits of a network-order mask.
UCHAR LengthOfMask(ULONG networkMask) {
  const UCHAR* b = reinterpret_cast<const UCHAR*>(&networkMask);
  UCHAR n = 0;
  for (int i = 0; i < 4; ++i)
    for (int bit = 7; bit >= 0 && (b[i] >> bit) & 1; --bit) ++n;
  return n;
}
}  // namespace

NTSTATUS PrefixLengthToMask(ULONG length, ULONG* mask) {
  if (length > 32 || mask == nullptr) return STATUS_INVALID_PARAMETER;
  *mask = NetworkMask(length);
  return STATUS_SUCCESS;
}

NTSTATUS IPAddressTable::Refresh() {
  FreeMibTable(table_);
  table_ = nullptr;
  return GetUnicastIpAddressTable(AF_INET_FAMILY, &table_);
}

ULONG IPAddressTable::GetAddress(ULONG i) const { return i < GetCount() ? table_->Table[i].Address.sin_addr : 0; }
ULONG IPAddressTable::GetInterfaceIndex(ULONG i) const { return i < GetCount() ? table_->Table[i].InterfaceIndex : 0; }
ULONG IPAddressTable::GetMask(ULONG i) const {
  return i < GetCount() ? NetworkMask(table_->Table[i].OnLinkPrefixLength <= 32 ? table_->Table[i].OnLinkPrefixLength : 32)
                        : 0;
}

NTSTATUS IPRouteTable::Refresh() {
  FreeMibTable(table_);
  table_ = nullptr;
  return GetIpForwardTable2(AF_INET_FAMILY, &table_);
}

ULONG IPRouteTable::GetDestination(ULONG i) const {
  return i < GetCount() ? table_->Table[i].DestinationPrefix.Prefix.sin_addr : 0;
}
ULONG IPRouteTable::GetMask(ULONG i) const {
  if (i >= GetCount()) return 0;
  ULONG length = table_->Table[i].DestinationPrefix.PrefixLength;
  return NetworkMask(length <= 32 ? length : 32);
}
ULONG IPRouteTable::GetMetric(ULONG i) const { return i < GetCount() ? table_->Table[i].Metric : 0; }
ULONG IPRouteTable::GetGateway(ULONG i) const { return i < GetCount() ? table_->Table[i].NextHop.sin_addr : 0; }
ULONG IPRouteTable::GetInterfaceIndex(ULONG i) const { return i < GetCount() ? table_->Table[i].InterfaceIndex : 0; }
ULONG IPRouteTable::GetProtocol(ULONG i) const { return i < GetCount() ? ULONG(table_->Table[i].Protocol) : 0; }

bool IPRouteTable::AddRoute(ULONG destination, ULONG mask, ULONG gateway, ULONG metric, ULONG interfaceIndex) {
  MIB_IPFORWARD_ROW2 row;
  InitializeIpForwardEntry(&row);
  row.DestinationPrefix.Prefix = NETIO_INET_ADDRESS{AF_INET_FAMILY, 0, destination};
  row.DestinationPrefix.PrefixLength = LengthOfMask(mask);
  row.NextHop = NETIO_INET_ADDRESS{AF_INET_FAMILY, 0, gateway};
  row.Metric = metric;
  row.InterfaceIndex = interfaceIndex;
  row.Protocol = MIB_IPPROTO_NETMGMT;
  if (!NT_SUCCESS(CreateIpForwardEntry2(&row))) return false;
  Refresh();
  return true;
}

bool IPRouteTable::DeleteRoute(ULONG destination, ULONG mask, ULONG gateway, ULONG interfaceIndex) {
  if (table_ == nullptr) return false;
  UCHAR length = LengthOfMask(mask);
  for (ULONG i = 0; i < table_->NumEntries; ++i) {
    const MIB_IPFORWARD_ROW2& row = table_->Table[i];
    if (row.Protocol != MIB_IPPROTO_NETMGMT || row.DestinationPrefix.Prefix.sin_addr != destination ||
        row.DestinationPrefix.PrefixLength != length || row.NextHop.sin_addr != gateway ||
        row.InterfaceIndex != interfaceIndex)
      continue;
    MIB_IPFORWARD_ROW2 copy = row;
    if (!NT_SUCCESS(DeleteIpForwardEntry2(&copy))) return false;
    Refresh();
    return true;
  }
  return true;
}
