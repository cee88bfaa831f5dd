// Building, copying and matching host records.
#include "net/host_record.h"

#include <cstring>

#include "net/dns_records.h"

namespace {
ULONG ToNetwork(ULONG hostOrder) {
  UCHAR b[4] = {UCHAR(hostOrder >> 24), UCHAR(hostOrder >> 16), UCHAR(hostOrder >> 8), UCHAR(hostOrder)};
  ULONG out;
  std::memcpy(&out, b, 4);
  return out;
}
// _stricmp: equal ignoring the case of ASCII letters.
bool EqualNoCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    char x = *a, y = *b;
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
    if (x == '\0') return true;
  }
}
ULONG ToHost(ULONG networkOrder) {
  UCHAR b[4];
  std::memcpy(b, &networkOrder, 4);
  return (ULONG{b[0]} << 24) | (ULONG{b[1]} << 16) | (ULONG{b[2]} << 8) | b[3];
}
}  // namespace

HostRecord::HostRecord() : HostEnt{} { MakeEmpty(); }

void HostRecord::MakeEmpty() {
  h_name = emptyName_;
  h_aliases = emptyList_;
  h_addr_list = emptyList_;
  h_addrtype = 0;
  h_length = 0;
  addresses_ = nullptr;
}

HostRecord::HostRecord(const ULONG* addresses, const char* const* names) : HostEnt{} {
  MakeEmpty();
  ULONG addressCount = 0;
  while (addresses != nullptr && addresses[addressCount] != 0) ++addressCount;
  ULONG nameCount = 0;
  while (names != nullptr && names[nameCount] != nullptr) ++nameCount;
  ULONG* network = static_cast<ULONG*>(DNSAlloc(sizeof(ULONG) * (addressCount + 1)));
  if (network == nullptr) return;
  for (ULONG i = 0; i < addressCount; ++i) network[i] = ToNetwork(addresses[i]);
  Build(network, addressCount, names, nameCount);
  DNSFree(network);
}

HostRecord::HostRecord(const DNSMessage& message) : HostEnt{} {
  MakeEmpty();
  ULONG addressCount = 0, aliasCount = 0;
  for (USHORT i = 0; i < message.answerCount; ++i) {
    const DNSResourceRecord* rr = message.answers[i];
    if (rr->klass != DNS_CLASS_IN) continue;
    if (rr->type == DNS_TYPE_A) ++addressCount;
    if (rr->type == DNS_TYPE_CNAME) ++aliasCount;
  }
  if (addressCount == 0) return;
  ULONG* network = static_cast<ULONG*>(DNSAlloc(sizeof(ULONG) * (addressCount + 1)));
  const char** names = static_cast<const char**>(DNSAlloc(sizeof(char*) * (aliasCount + 2)));
  if (network != nullptr && names != nullptr) {
    ULONG a = 0, n = 1;
    names[0] = nullptr;
    for (USHORT i = 0; i < message.answerCount; ++i) {
      const DNSResourceRecord* rr = message.answers[i];
      if (rr->klass != DNS_CLASS_IN) continue;
      if (rr->type == DNS_TYPE_A) {
        if (names[0] == nullptr) names[0] = rr->name;
        network[a++] = ToNetwork(static_cast<const DNSRecordA*>(rr)->address);
      } else if (rr->type == DNS_TYPE_CNAME) {
        names[n++] = static_cast<const DNSRecordCNAME*>(rr)->target;
      }
    }
    names[n] = nullptr;
    Build(network, addressCount, names, n);
  }
  DNSFree(network);
  DNSFree(names);
}

HostRecord::HostRecord(const HostRecord& other) : HostEnt{}, DNSHeapObject() {
  MakeEmpty();
  CopyFrom(other);
}

HostRecord::~HostRecord() { Release(); }

void HostRecord::Release() {
  if (h_name != emptyName_) DNSFree(h_name);
  if (h_aliases != emptyList_) {
    for (char** p = h_aliases; *p != nullptr; ++p) DNSFree(*p);
    DNSFree(h_aliases);
  }
  if (h_addr_list != emptyList_) DNSFree(h_addr_list);
  DNSFree(addresses_);
  MakeEmpty();
}

// Takes copies of every name and address. On any allocation failure the
// record is left empty.
bool HostRecord::Build(const ULONG* networkAddresses, ULONG addressCount, const char* const* names,
                       ULONG nameCount) {
  Release();
  bool ok = true;
  if (nameCount > 0 && names[0] != nullptr) {
    h_name = DNSStrDup(names[0]);
    if (h_name == nullptr) {
      h_name = emptyName_;
      ok = false;
    }
  }
  if (ok && nameCount > 1) {
    h_aliases = static_cast<char**>(DNSAlloc(sizeof(char*) * nameCount));
    if (h_aliases == nullptr) {
      h_aliases = emptyList_;
      ok = false;
    } else {
      std::memset(h_aliases, 0, sizeof(char*) * nameCount);
      for (ULONG i = 1; i < nameCount && ok; ++i) {
        h_aliases[i - 1] = DNSStrDup(names[i]);
        ok = h_aliases[i - 1] != nullptr;
      }
    }
  }
  if (ok) {
    addresses_ = static_cast<ULONG*>(DNSAlloc(sizeof(ULONG) * (addressCount + 1)));
    if (addressCount > 0) h_addr_list = static_cast<char**>(DNSAlloc(sizeof(char*) * (addressCount + 1)));
    if (addresses_ == nullptr || h_addr_list == nullptr) {
      if (h_addr_list == nullptr) h_addr_list = emptyList_;
      ok = false;
    } else {
      for (ULONG i = 0; i < addressCount; ++i) {
        addresses_[i] = networkAddresses[i];
        h_addr_list[i] = reinterpret_cast<char*>(&addresses_[i]);
      }
      addresses_[addressCount] = 0;
      if (addressCount > 0) h_addr_list[addressCount] = nullptr;
    }
  }
  if (!ok) {
    Release();
    return false;
  }
  h_addrtype = HOST_AF_INET;
  h_length = 4;
  return true;
}

bool HostRecord::CopyFrom(const HostEnt& entry) {
  if (&entry == static_cast<HostEnt*>(this)) return true;
  ULONG addressCount = 0;
  while (entry.h_addr_list != nullptr && entry.h_addr_list[addressCount] != nullptr) ++addressCount;
  ULONG aliasCount = 0;
  while (entry.h_aliases != nullptr && entry.h_aliases[aliasCount] != nullptr) ++aliasCount;
  ULONG* network = static_cast<ULONG*>(DNSAlloc(sizeof(ULONG) * (addressCount + 1)));
  const char** names = static_cast<const char**>(DNSAlloc(sizeof(char*) * (aliasCount + 2)));
  bool ok = false;
  if (network != nullptr && names != nullptr) {
    for (ULONG i = 0; i < addressCount; ++i) std::memcpy(&network[i], entry.h_addr_list[i], 4);
    names[0] = entry.h_name != nullptr ? entry.h_name : "";
    for (ULONG i = 0; i < aliasCount; ++i) names[i + 1] = entry.h_aliases[i];
    names[aliasCount + 1] = nullptr;
    ok = Build(network, addressCount, names, aliasCount + 1);
  } else {
    Release();
  }
  DNSFree(network);
  DNSFree(names);
  return ok;
}

bool HostRecord::MatchesName(const char* text) const {
  if (text == nullptr) return false;
  if (h_name != nullptr && EqualNoCase(h_name, text)) return true;
  for (char** p = h_aliases; p != nullptr && *p != nullptr; ++p)
    if (EqualNoCase(*p, text)) return true;
  return false;
}

ULONG HostRecord::AddressCount() const {
  ULONG n = 0;
  while (h_addr_list != nullptr && h_addr_list[n] != nullptr) ++n;
  return n;
}

ULONG HostRecord::AddressAt(ULONG i) const {
  if (i >= AddressCount()) return 0;
  ULONG v;
  std::memcpy(&v, h_addr_list[i], 4);
  return ToHost(v);
}
