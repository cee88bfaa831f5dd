// Status clients: user-mode tools that follow one of the two status tables.
// Each client maps the table's current block and a private flag block into
// its process; a writer's change sets the port's flag for the event code in
// every client's flag block, then signals the client's event.
//
// The lists run at PASSIVE_LEVEL under their own mutex; signalling never
// waits on anything else. A client is removed (and its mappings undone) in
// the process that owns them, while its file object is cleaned up.
#pragma once

#include <atomic>

#include "core/list_node.h"
#include "core/port_status.h"
#include "core/status_tables.h"
#include "core/sync.h"
#include "platform/io/mdl.h"

class StatusClient : public ListNode {
 public:
  // Maps the table's current block and a new flag block of flagKind into the
  // calling process. A client whose event could not be referenced has
  // Valid() false; one whose block could not be mapped has address 0.
  StatusClient(StatusTable* table, StatusKind flagKind, HANDLE event, PVOID fileObject);
  ~StatusClient() override;

  static void* operator new(size_t bytes) noexcept;
  static void operator delete(void* p) noexcept;

  bool Valid() const { return event_ != nullptr; }
  PVOID BlockAddress() const { return block_.user; }
  PVOID FlagAddress() const { return flags_.user; }
  PVOID FileObject() const { return file_; }
  virtual void Signal(ULONG portIndex, ULONG code);

 private:
  struct Mapping {
    StatusBlock* block = nullptr;
    PMDL mdl = nullptr;
    PVOID user = nullptr;
  };
  static bool Map(Mapping& m);
  static void Unmap(Mapping& m);

  PKEVENT event_ = nullptr;
  PVOID file_;
  Mapping block_;
  Mapping flags_;
};

class ConnectionInfoClient : public StatusClient {
 public:
  ConnectionInfoClient(StatusTable* table, HANDLE event, PVOID fileObject);
  // On a Terminal Services system such a client hears only code 0.
  void Signal(ULONG portIndex, ULONG code) override;

 private:
  bool terminalServices_;
};

class PortActivityClient : public StatusClient {
 public:
  PortActivityClient(StatusTable* table, HANDLE event, PVOID fileObject)
      : StatusClient(table, StatusKind::PortActivityFlags, event, fileObject) {}
};

class StatusClientList {
 public:
  StatusClientList();
  virtual ~StatusClientList();  // deletes every client
  StatusClientList(const StatusClientList&) = delete;
  StatusClientList& operator=(const StatusClientList&) = delete;

  // User address of the flag block of the file object's first client, or null.
  PVOID FindEventFlags(PVOID fileObject);
  ULONG Count();
  // Removes every client of the file object (a tool may open several).
  bool RemoveByFile(PVOID fileObject);

 protected:
  // Inserts at the front; returns the client's block address or null. A
  // client whose event could not be referenced, or whose block could not be
  // mapped, is deleted instead of registered.
  PVOID Insert(StatusClient* client);
  void SignalAll(ULONG portIndex, ULONG code);

 private:
  ListNode clients_;
  MutexHolder mutex_ = nullptr;
  // Clients in the list; changed under the mutex, read without it so that
  // a change with no client to tell takes no lock.
  std::atomic<ULONG> count_{0};
};

class ConnectionInfoClientList : public StatusClientList, public ConnectionInfoEventSink {
 public:
  explicit ConnectionInfoClientList(StatusTable* table = nullptr) : table_(table) {}
  PVOID AddClient(HANDLE event, PVOID fileObject);
  void NotifyAll(ConnectionInfoWriter* writer, LONG portIndex, ULONG code) override;

 private:
  StatusTable* Table() const;
  StatusTable* table_;
};

class PortActivityClientList : public StatusClientList, public PortActivityEventSink {
 public:
  explicit PortActivityClientList(StatusTable* table = nullptr) : table_(table) {}
  PVOID AddClient(HANDLE event, PVOID fileObject);
  void NotifyAll(PortActivityWriter* writer, LONG portIndex) override;

 private:
  StatusTable* Table() const;
  StatusTable* table_;
};
