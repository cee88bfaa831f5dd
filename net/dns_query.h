// One pending lookup of the resolver and its listener registrations.
#pragma once

#include "core/list_node.h"
#include "net/dns_listener.h"
#include "net/dns_message.h"

struct DNSListenerEntry : ListNode, DNSHeapObject {
  DNSListener* listener = nullptr;
  void* cookie = nullptr;
};

struct DNSQuery : ListNode, DNSHeapObject {
  static constexpr ULONG kMaxTargets = 16;

  // name is copied; IsValid is false when that failed.
  DNSQuery(const char* name, USHORT type);
  ~DNSQuery() override;
  bool IsValid() const { return name != nullptr; }

  // At the front of the listener list; false without memory.
  bool AddListener(DNSListener* listener, void* cookie);
  // Removes every registration of listener; true when any was removed.
  bool RemoveListener(DNSListener* listener);
  bool HasListeners() const { return !listeners.IsAlone(); }
  // Takes the first registration off the list (the caller deletes it).
  DNSListenerEntry* TakeFirstListener();
  // Suffix index + 1, send count 0, last-send time 0, creation time now.
  void NextSuffix(ULONG now);
  // Whether a datagram of the current suffix went to address.
  bool WasSentTo(ULONG address) const;

  ListNode listeners;  // newest first
  ULONG created = 0;
  ULONG lastSend = 0;
  USHORT id = 0;
  int sendCount = 0;
  int suffixIndex = 0;
  char* name = nullptr;
  USHORT type = 0;
  HostRecord* localAnswer = nullptr;
  // The name of the current suffix's datagrams, and the servers they went
  // to: a reply counts only when it comes from one of them and asks this.
  char sentName[DNSQuestion::kNameSize] = {};
  ULONG targets[kMaxTargets] = {};
  ULONG targetCount = 0;
};
