// The order in which the addresses of one host are tried: a random address
// first, then one address of every address group before a second of any,
// and never more than two of one group.
//
// Addresses are the 4 bytes of an IPv4 address in network byte order held as
// a 32-bit value whose least significant byte is the first octet; the group
// key is that value with its 5 lowest bits cleared.
#pragma once

#include "net/host_record.h"

struct AddressList {
  static constexpr ULONG kMax = 64;
  ULONG values[kMax] = {};
  ULONG count = 0;

  bool Contains(ULONG v) const;
  // Nothing is added to a full list.
  void Add(ULONG v);
  void RemoveAt(ULONG i);
  // Takes the record's addresses (at most 64; with more, a random choice of
  // 64); the record is not changed.
  void CopyFrom(const HostRecord& record);
  // Removes v and moves the other members of its group to the end, keeping
  // their order.
  void Remove(ULONG v);
  // Removes every member of v's group.
  void RemoveGroup(ULONG v);
};

class AddressSet {
 public:
  static ULONG GroupOf(ULONG v) { return v & 0xFFFFFFE0u; }
  // The value of an address given in host byte order, and back.
  static ULONG FromHostOrder(ULONG address);
  static ULONG ToHostOrder(ULONG value);

  // Loads the record's addresses as candidates, without those already tried
  // or of excluded groups, puts a random one first and takes it; 0 when none.
  ULONG Fill(const HostRecord& record);
  // The next address to try, 0 when none is left.
  ULONG TakeNext();

  AddressList candidates;
  AddressList groupsSeen;
  AddressList tried;
  AddressList groupsExcluded;
};
