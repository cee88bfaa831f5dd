#include "net/dns_query.h"

DNSQuery::DNSQuery(const char* text, USHORT type) : name(DNSStrDup(text)), type(type) {}

DNSQuery::~DNSQuery() {
  while (DNSListenerEntry* e = TakeFirstListener()) delete e;
  delete localAnswer;
  DNSFree(name);
}

bool DNSQuery::AddListener(DNSListener* listener, void* cookie) {
  auto* entry = new DNSListenerEntry();
  if (entry == nullptr) return false;
  entry->listener = listener;
  entry->cookie = cookie;
  entry->InsertAfter(&listeners);
  return true;
}

bool DNSQuery::RemoveListener(DNSListener* listener) {
  bool removed = false;
  ListNode* p = listeners.Next();
  while (p != &listeners) {
    ListNode* next = p->Next();
    auto* entry = static_cast<DNSListenerEntry*>(p);
    if (entry->listener == listener) {
      delete entry;
      removed = true;
    }
    p = next;
  }
  return removed;
}

DNSListenerEntry* DNSQuery::TakeFirstListener() {
  if (listeners.IsAlone()) return nullptr;
  auto* entry = static_cast<DNSListenerEntry*>(listeners.Next());
  entry->Unlink();
  return entry;
}

void DNSQuery::NextSuffix(ULONG now) {
  ++suffixIndex;
  sendCount = 0;
  lastSend = 0;
  created = now;
  targetCount = 0;
}

bool DNSQuery::WasSentTo(ULONG address) const {
  for (ULONG i = 0; i < targetCount; ++i)
    if (targets[i] == address) return true;
  return false;
}
