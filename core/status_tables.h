// The two port status tables (PortActivity, ConnectionInfo), their writers
// and the binding that gives a serial device one writer of each.
//
// A table owns its current block and the list of its writers; a rebuild for
// a new set of ports builds a new block, carries over the records of ports
// that stay, and repoints every writer. Lock order: the table's mutex, then a
// writer's mutex; no lock is held while an event sink runs. Everything here
// runs at PASSIVE_LEVEL.
#pragma once

#include <atomic>

#include "core/list_node.h"
#include "core/port_status.h"
#include "core/status_block.h"
#include "core/sync.h"

class StatusWriter;

class StatusTable {
 public:
  explicit StatusTable(StatusKind kind);
  virtual ~StatusTable();
  StatusTable(const StatusTable&) = delete;
  StatusTable& operator=(const StatusTable&) = delete;

  // False when the new block could not be built; the table then keeps its
  // old block (and writers of ports added since have no record).
  bool Rebuild(const UCHAR* portMap);
  // Adds the writer and points it at the current block.
  void Register(StatusWriter* writer);
  void Unregister(StatusWriter* writer);
  // The current block with a reference for the caller (a status client), or null.
  StatusBlock* AcquireCurrent();
  // The current block without a reference (tests, diagnostics).
  StatusBlock* Current() const { return block_; }
  bool HasBlock() const { return block_ != nullptr; }

 private:
  StatusKind kind_;
  StatusBlock* block_;
  ListNode writers_;
  MutexHolder mutex_ = nullptr;
};

class PortActivityTable : public StatusTable {
 public:
  PortActivityTable() : StatusTable(StatusKind::PortActivity) {}
};

class ConnectionInfoTable : public StatusTable {
 public:
  ConnectionInfoTable() : StatusTable(StatusKind::ConnectionInfo) {}
};

// The global tables; built at start-up, null before and after.
extern PortActivityTable* portActivityTable;
extern ConnectionInfoTable* connectionInfoTable;
bool RebuildPortActivityTable(const UCHAR* portMap);
bool RebuildConnectionInfoTable(const UCHAR* portMap);

// A writer: one port's record in one table. A port that has no record of its
// own in the current block writes nowhere (the default record that every
// absent port shows stays initial).
class StatusWriter : public ListNode {
 public:
  StatusWriter(StatusTable* table, PortNameSource* source);
  ~StatusWriter() override;

  LONG PortIndex() const { return portIndex_; }
  // Called by the table under its mutex.
  void PointAt(StatusBlock* block);
  // Leaves the table: from here on the writer writes nowhere and no longer
  // asks its source for the port's name, though it may still be called.
  void Retire();

 protected:
  // Runs fn on the record (if any) under the writer's mutex.
  template <typename F>
  void Change(F fn) {
    LockMutexObject(mutex_);
    if (record_) fn(record_);
    UnlockMutexObject(mutex_);
  }
  // Runs fn with the record, or null when the port has none, under the
  // writer's mutex.
  template <typename F>
  void Locked(F fn) {
    LockMutexObject(mutex_);
    fn(record_);
    UnlockMutexObject(mutex_);
  }
  // Under the writer's mutex, when PointAt gives the writer another record.
  virtual void Repointed() {}
  PortNameSource* source_;

 private:
  StatusTable* table_;
  MutexHolder mutex_ = nullptr;
  LONG portIndex_ = -1;
  UCHAR* record_ = nullptr;
  StatusBlock* block_ = nullptr;
};

class PortActivityWriter : public StatusWriter, public PortActivity {
 public:
  PortActivityWriter(StatusTable* table, PortNameSource* uart, PortActivityEventSink* sink);

  ULONG Opened() override;
  ULONG Closed() override;
  ULONG TxActive(ULONG byteCount) override;
  ULONG RxActive(ULONG byteCount) override;
  ULONG RxIdle() override;
  ULONG TxIdle() override;
  ULONG SetLineState(ULONG lineState) override;

 private:
  // A field as the writer last wrote it: kKnown | value, or 0 while the
  // record may hold something else (before the first write, after a
  // rebuild). Written under the writer's mutex; read without it, so that an
  // operation that would leave its field as it is (RX active on every chunk
  // of a stream) takes no lock and raises no event.
  static constexpr ULONGLONG kKnown = 1ULL << 32;
  // Writes the field; false when it already held the value.
  bool Set(ULONG offset, ULONG value);
  void Raise();
  void Repointed() override;
  PortActivityEventSink* sink_;
  std::atomic<ULONGLONG> fields_[kPortActivityRecordSize / 4] = {};
};

class ConnectionInfoWriter : public StatusWriter, public ConnectionInfo {
 public:
  ConnectionInfoWriter(StatusTable* table, PortNameSource* redirector, ConnectionInfoEventSink* sink);

  int Begin(const char* text) override;
  int SetNumbers(ULONG a, ULONG b, ULONG c) override;
  int SetNumber2(ULONG a) override;
  int SetNumber3(ULONG a) override;
  int SetComPortControl(bool negotiated) override;
  int SetCipher(ULONG bits, const char* name) override;
  int MarkDisconnected(ULONG status) override;
  int SetConnectResult(ULONG status, const SocketAddress* address) override;
  int MarkConnected() override;
  int SetClosed(ULONG code, const char* message) override;
  int SetTexts(const char* name, const char* detail) override;
  int SetState(ULONG state) override;
  int Reset() override;
  int SetNote(const char* text) override;
  int SetDetails(ULONG flag, const char* shortText, ULONG number, const char* longText) override;

  static void InitRecord(UCHAR* record);

 private:
  void Raise(ULONG code);
  ConnectionInfoEventSink* sink_;
};

// One per serial device: builds the two writers and hands their interfaces
// to the UART and the redirector through the slots given; the destructor
// clears the slots before the writers go.
class PortStatusBinding {
 public:
  PortStatusBinding(PortNameSource* redirector, ConnectionInfo** redirectorSlot, PortNameSource* uart,
                    PortActivity** uartSlot, PortActivityEventSink* activitySink,
                    ConnectionInfoEventSink* connectionSink);
  virtual ~PortStatusBinding();

  static void* operator new(size_t bytes) noexcept;
  static void operator delete(void* p) noexcept;

  PortActivityWriter* Activity() { return &activity_; }
  ConnectionInfoWriter* Connection() { return &connection_; }

  // For a port going away: both writers stop writing, but stay callable
  // while the port's session winds down on its own threads; the
  // redirector's slot is left alone, since the redirector may be gone
  // before the binding is.
  void Retire();

 private:
  ConnectionInfo** redirectorSlot_;
  PortActivity** uartSlot_;
  ConnectionInfoWriter connection_;
  PortActivityWriter activity_;
};
