#include "net/address_iterator.h"

#include <cstring>

#include "net/dns_resolver.h"

void AddressIteratorEntry::SetAddresses(const HostRecord& record, int limit) {
  received = true;
  ULONG total = record.AddressCount();
  if (limit > 0 && ULONG(limit) < total) {
    // Only the first limit addresses of the answer.
    ULONG addresses[AddressList::kMax + 1];
    ULONG n = ULONG(limit) < AddressList::kMax ? ULONG(limit) : AddressList::kMax;
    for (ULONG i = 0; i < n; ++i) addresses[i] = record.AddressAt(i);
    addresses[n] = 0;
    const char* names[2] = {record.h_name, nullptr};
    HostRecord cut(addresses, names);
    current = set.Fill(cut);
    return;
  }
  current = set.Fill(record);
}

// The context-switch queue keeps its own spin lock: its retry path may run
// at DISPATCH_LEVEL, where the iterator's mutex cannot be taken.
AddressIterator::AddressIterator(AddressIteratorClient* client, TimerTable* table, int limit)
    : client_(client), limit_(limit), queue_(16, table) {}

AddressIterator::~AddressIterator() { Clear(); }

AddressIteratorEntry* AddressIterator::First() {
  return entries_.IsAlone() ? nullptr : static_cast<AddressIteratorEntry*>(entries_.Next());
}

bool AddressIterator::IsEntry(const AddressIteratorEntry* entry) {
  for (ListNode* p = entries_.Next(); p != &entries_; p = p->Next())
    if (p == entry) return true;
  return false;
}

bool AddressIterator::Start(const char* text) {
  Clear();
  if (client_ == nullptr || text == nullptr) return false;
  int accepted = 0;
  const char* p = text;
  for (;;) {
    while (*p == ',' || *p == ' ') ++p;
    if (*p == '\0') break;
    char name[256];
    ULONG n = 0;
    for (; *p != '\0' && *p != ',' && *p != ' '; ++p)
      if (n < 255) name[n++] = *p;
    name[n] = '\0';
    auto* entry = new AddressIteratorEntry();
    if (entry == nullptr) continue;
    std::memcpy(entry->name, name, n + 1);
    lock_.Lock();
    entry->InsertBefore(&entries_);
    waiting_ = true;
    lock_.Unlock();
    int result = dnsResolver->Query(entry->name, DNS_TYPE_A, this, entry);
    if (result == 1) {
      ++accepted;
    } else {
      lock_.Lock();
      delete entry;
      lock_.Unlock();
    }
  }
  if (accepted > 0) return true;
  lock_.Lock();
  waiting_ = false;
  lock_.Unlock();
  return false;
}

// The resolver's thread.
void AddressIterator::DNSMessageReceived(int status, DNSMessage*, HostRecord* host, void* cookie) {
  auto* entry = static_cast<AddressIteratorEntry*>(cookie);
  lock_.Lock();
  if (!IsEntry(entry)) {
    lock_.Unlock();
    return;
  }
  if (status != DNS_ANSWER) {
    entry->status = status;
    entry->received = true;
    entry->current = 0;
  } else if (!entry->received) {
    if (host != nullptr) {
      entry->SetAddresses(*host, limit_);
    } else {
      entry->received = true;
    }
  }
  bool first = entry == First();
  lock_.Unlock();
  // Answers for later names wait until the client reaches them.
  if (first) queue_.Schedule(this, 0);
}

// The client's thread.
int AddressIterator::ContextSwitch(int) {
  lock_.Lock();
  AddressIteratorEntry* first = First();
  if (first == nullptr) {
    bool waiting = waiting_;
    lock_.Unlock();
    if (waiting) client_->AddressesUpdated();
    return 0;
  }
  if (first->received && first->current == 0) {
    first->Unlink();
    if (first->status != 0) {
      lock_.Unlock();
      client_->HostLookupFailed(first->status, first->name);
      lock_.Lock();
    }
    delete first;
    AddressIteratorEntry* next = First();
    bool notify = waiting_ && (next == nullptr || next->received);
    lock_.Unlock();
    if (notify) client_->AddressesUpdated();
    return 0;
  }
  // The client is called without the lock: it may end the search from here
  // (Clear waits for an answer being delivered, and that answer needs the
  // lock).
  lock_.Unlock();
  client_->AddressesUpdated();
  return 0;
}

int AddressIterator::GetNextAddress(ULONG* address, char* name, ULONG nameLength) {
  lock_.Lock();
  for (;;) {
    AddressIteratorEntry* entry = First();
    if (entry == nullptr) {
      lock_.Unlock();
      return kNone;
    }
    if (!entry->received) {
      waiting_ = true;
      lock_.Unlock();
      return kPending;
    }
    if (entry->status != 0) {
      entry->Unlink();
      lock_.Unlock();
      client_->HostLookupFailed(entry->status, entry->name);
      lock_.Lock();
      delete entry;
      continue;
    }
    ULONG value = entry->current;
    entry->NextAddress();
    if (value != 0) {
      if (address != nullptr) *address = AddressSet::ToHostOrder(value);
      if (name != nullptr && nameLength > 0) {
        std::strncpy(name, entry->name, nameLength - 1);
        name[nameLength - 1] = '\0';
      }
      waiting_ = false;
      lock_.Unlock();
      return kGiven;
    }
    delete entry;
  }
}

void AddressIterator::Clear() {
  // Cancel first, without the lock: an answer being delivered needs it.
  dnsResolver->CancelListener(this);
  lock_.Lock();
  while (AddressIteratorEntry* entry = First()) delete entry;
  queue_.Clear();
  waiting_ = false;
  lock_.Unlock();
}
