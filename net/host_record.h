// The host record that every name lookup delivers: a host entry in the
// classic form (official name, aliases, IPv4 addresses in network byte order)
// together with the storage it points into. Listeners get a pointer to the
// entry part, valid only during their call.
#pragma once

#include "net/dns_memory.h"

class DNSMessage;

constexpr short HOST_AF_INET = 2;

// The host entry part.
struct HostEnt {
  char* h_name;         // the empty text when the record holds nothing
  char** h_aliases;     // null-terminated
  short h_addrtype;     // 2 when built with an address list, else 0
  short h_length;       // 4 when h_addrtype is 2, else 0
  char** h_addr_list;   // null-terminated; each points to 4 bytes, network order
};

struct HostRecord : HostEnt, DNSHeapObject {
  // An empty record.
  HostRecord();
  // From the class-1 address and canonical-name answers of a response.
  explicit HostRecord(const DNSMessage& message);
  // From a 0-terminated list of addresses in host byte order and a
  // null-terminated list of names (the official name first).
  HostRecord(const ULONG* addresses, const char* const* names);
  HostRecord(const HostRecord& other);
  HostRecord& operator=(const HostRecord&) = delete;
  virtual ~HostRecord();

  // Deep copy of name, aliases and addresses; false (and an empty record)
  // when memory runs out.
  bool CopyFrom(const HostEnt& entry);
  // The official name or an alias equals text, ignoring case.
  bool MatchesName(const char* text) const;

  ULONG AddressCount() const;
  // The i-th address in host byte order (0 when out of range).
  ULONG AddressAt(ULONG i) const;

 private:
  bool Build(const ULONG* networkAddresses, ULONG addressCount, const char* const* names, ULONG nameCount);
  void Release();
  void MakeEmpty();

  char* emptyList_[1] = {nullptr};
  char emptyName_[1] = {0};
  ULONG* addresses_ = nullptr;  // network byte order, then a 0
};
