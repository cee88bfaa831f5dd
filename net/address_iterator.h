// Hands the addresses of a list of host names to a client one at a time:
// every name is resolved at once, and the addresses come host by host in
// list order, each host's in the order its AddressSet decides. Names that
// fail are reported. The client is called back on its own timer-table thread.
#pragma once

#include "core/context_switch_queue.h"
#include "core/list_node.h"
#include "net/address_set.h"
#include "net/dns_listener.h"

class AddressIteratorClient {
 public:
  // One name of the list failed to resolve; the iterator has dropped it.
  virtual void HostLookupFailed(int status, const char* hostName) = 0;
  // Results are available: call AddressIterator::GetNextAddress.
  virtual void AddressesUpdated() = 0;

 protected:
  ~AddressIteratorClient() = default;
};

struct AddressIteratorEntry : ListNode, DNSHeapObject {
  char name[256] = {};
  AddressSet set;
  bool received = false;
  ULONG current = 0;  // 0 when none is left
  int status = 0;

  void SetAddresses(const HostRecord& record, int limit);
  void NextAddress() { current = set.TakeNext(); }
};

// The iterator's own kernel mutex as a Lockable; Reset does nothing.
class AddressIteratorLock : public Lockable {
 public:
  AddressIteratorLock() { CreateMutexObject(mutex_); }
  ~AddressIteratorLock() override { DestroyMutexObject(mutex_); }
  void Lock() override { LockMutexObject(mutex_); }
  void Unlock() override { UnlockMutexObject(mutex_); }

 private:
  MutexHolder mutex_ = nullptr;
};

class AddressIterator : public DNSListener, public ContextSwitchTarget {
 public:
  static constexpr int kGiven = 0;
  static constexpr int kPending = 1;
  static constexpr int kNone = 2;

  // limit 0 takes every address of an answer, n only the first n.
  AddressIterator(AddressIteratorClient* client, TimerTable* table, int limit);
  virtual ~AddressIterator();
  AddressIterator(const AddressIterator&) = delete;
  AddressIterator& operator=(const AddressIterator&) = delete;

  // Names separated by commas and blanks; true when at least one was handed
  // to the resolver. The client's thread.
  bool Start(const char* hostList);
  // kGiven with *address (host byte order) and its host name, kPending while
  // the first pending name is still resolving, kNone when nothing is left.
  int GetNextAddress(ULONG* address, char* name, ULONG nameLength);
  // Cancels everything and forgets every name.
  void Clear();

  // The resolver's thread.
  void DNSMessageReceived(int status, DNSMessage* message, HostRecord* host, void* cookie) override;
  // The client's thread.
  int ContextSwitch(int value) override;

  bool Waiting() const { return waiting_; }

 private:
  bool IsEntry(const AddressIteratorEntry* entry);
  AddressIteratorEntry* First();

  AddressIteratorLock lock_;
  AddressIteratorClient* client_;
  ListNode entries_;
  int limit_;
  ContextSwitchQueue queue_;
  bool waiting_ = false;
};
