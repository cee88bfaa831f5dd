#include "core/status_tables.h"

#include <cstring>
#include <utility>

#include "core/global_objects.h"

#include "core/global_heaps.h"
#include "net/socket.h"

PortActivityTable* portActivityTable = nullptr;
ConnectionInfoTable* connectionInfoTable = nullptr;

namespace {
// The last row of the global objects: both tables, deleted together.
void DestroyStatusTables(void*) {
  delete connectionInfoTable;
  delete portActivityTable;
  connectionInfoTable = nullptr;
  portActivityTable = nullptr;
}
COMSTRAND_GLOBAL_ROW GlobalObjectRow statusTablesRow(GlobalRow::statusTables, [] {
  if (portActivityTable == nullptr) portActivityTable = new PortActivityTable;
  if (connectionInfoTable == nullptr) connectionInfoTable = new ConnectionInfoTable;
  RegisterGlobalDestructor(&DestroyStatusTables, nullptr);
});
}  // namespace

namespace {

void Put32(UCHAR* p, ULONG v) { std::memcpy(p, &v, 4); }

// Bounded copy that always ends with a NUL inside the field; null gives "".
void PutText(UCHAR* field, ULONG size, const char* text) {
  ULONG i = 0;
  if (text)
    for (; i + 1 < size && text[i]; ++i) field[i] = static_cast<UCHAR>(text[i]);
  std::memset(field + i, 0, size - i);
}


}  // namespace

// ---- tables ------------------------------------------------------------------------

StatusTable::StatusTable(StatusKind kind) : kind_(kind) {
  CreateMutexObject(mutex_);
  UCHAR none[kStatusPortCount] = {};
  block_ = StatusBlock::Build(kind, none, nullptr);
}

StatusTable::~StatusTable() {
  while (writers_.Next() != &writers_) static_cast<StatusWriter*>(writers_.Next())->Unlink();
  FreeStatusBlock(block_);
  DestroyMutexObject(mutex_);
}

bool StatusTable::Rebuild(const UCHAR* portMap) {
  LockMutexObject(mutex_);
  StatusBlock* fresh = StatusBlock::Build(kind_, portMap, block_);
  if (!fresh) {
    UnlockMutexObject(mutex_);
    return false;
  }
  for (ListNode* n = writers_.Next(); n != &writers_; n = n->Next()) static_cast<StatusWriter*>(n)->PointAt(fresh);
  StatusBlock* old = block_;
  block_ = fresh;
  UnlockMutexObject(mutex_);
  FreeStatusBlock(old);  // freed once no client maps it any more
  return true;
}

void StatusTable::Register(StatusWriter* writer) {
  LockMutexObject(mutex_);
  writer->InsertBefore(&writers_);
  writer->PointAt(block_);
  UnlockMutexObject(mutex_);
}

void StatusTable::Unregister(StatusWriter* writer) {
  LockMutexObject(mutex_);
  writer->Unlink();
  UnlockMutexObject(mutex_);
}

StatusBlock* StatusTable::AcquireCurrent() {
  LockMutexObject(mutex_);
  StatusBlock* b = block_;
  if (b) b->AddRef();
  UnlockMutexObject(mutex_);
  return b;
}

bool RebuildPortActivityTable(const UCHAR* portMap) {
  return portActivityTable && portActivityTable->Rebuild(portMap);
}

bool RebuildConnectionInfoTable(const UCHAR* portMap) {
  return connectionInfoTable && connectionInfoTable->Rebuild(portMap);
}

// ---- writers --------------------------------------------------------------------------

StatusWriter::StatusWriter(StatusTable* table, PortNameSource* source) : source_(source), table_(table) {
  CreateMutexObject(mutex_);
  if (table_) table_->Register(this);
}

StatusWriter::~StatusWriter() {
  Retire();
  DestroyMutexObject(mutex_);
}

void StatusWriter::Retire() {
  if (!table_) return;
  table_->Unregister(this);
  table_ = nullptr;
  LockMutexObject(mutex_);
  block_ = nullptr;
  record_ = nullptr;
  UnlockMutexObject(mutex_);
}

void StatusWriter::PointAt(StatusBlock* block) {
  LockMutexObject(mutex_);
  const char* name = source_ ? source_->StatusPortName() : nullptr;
  portIndex_ = PortIndexFromName(name ? name : "");
  block_ = block;
  record_ = block && !block->IsDefaultRecord(static_cast<ULONG>(portIndex_))
                ? block->Record(static_cast<ULONG>(portIndex_))
                : nullptr;
  Repointed();
  UnlockMutexObject(mutex_);
}

PortActivityWriter::PortActivityWriter(StatusTable* table, PortNameSource* uart, PortActivityEventSink* sink)
    : StatusWriter(table, uart), sink_(sink) {
  Change([](UCHAR* r) { std::memset(r, 0, kPortActivityRecordSize); });
}

bool PortActivityWriter::Set(ULONG offset, ULONG value) {
  std::atomic<ULONGLONG>& field = fields_[offset / 4];
  if (field.load(std::memory_order_acquire) == (kKnown | value)) return false;
  Locked([&](UCHAR* r) {
    if (r) Put32(r + offset, value);
    field.store(kKnown | value, std::memory_order_release);
  });
  return true;
}

// Under the writer's mutex.
void PortActivityWriter::Repointed() {
  for (auto& field : fields_) field.store(0, std::memory_order_relaxed);
}

void PortActivityWriter::Raise() {
  if (sink_) sink_->NotifyAll(this, PortIndex());
}

ULONG PortActivityWriter::Opened() {
  ULONG lineState = source_ ? source_->StatusLineState() : 0;
  Locked([&](UCHAR* r) {
    for (auto [offset, value] : {std::pair<ULONG, ULONG>{activity::kOpen, 1},
                                 {activity::kRxActive, 0},
                                 {activity::kTxActive, 0},
                                 {activity::kLineState, lineState}}) {
      if (r) Put32(r + offset, value);
      fields_[offset / 4].store(kKnown | value, std::memory_order_release);
    }
  });
  Raise();
  return 0;
}

ULONG PortActivityWriter::Closed() {
  Locked([&](UCHAR* r) {
    for (ULONG offset : {activity::kOpen, activity::kRxActive, activity::kTxActive}) {
      if (r) Put32(r + offset, 0);
      fields_[offset / 4].store(kKnown, std::memory_order_release);
    }
  });
  Raise();
  return 0;
}

ULONG PortActivityWriter::TxActive(ULONG) {
  if (Set(activity::kTxActive, 1)) Raise();
  return 0;
}

ULONG PortActivityWriter::RxActive(ULONG) {
  if (Set(activity::kRxActive, 1)) Raise();
  return 0;
}

ULONG PortActivityWriter::RxIdle() {
  if (Set(activity::kRxActive, 0)) Raise();
  return 0;
}

ULONG PortActivityWriter::TxIdle() {
  if (Set(activity::kTxActive, 0)) Raise();
  return 0;
}

ULONG PortActivityWriter::SetLineState(ULONG lineState) {
  if (Set(activity::kLineState, lineState)) Raise();
  return 0;
}

ConnectionInfoWriter::ConnectionInfoWriter(StatusTable* table, PortNameSource* redirector,
                                           ConnectionInfoEventSink* sink)
    : StatusWriter(table, redirector), sink_(sink) {
  Change(InitRecord);
}

void ConnectionInfoWriter::InitRecord(UCHAR* record) {
  std::memset(record, 0, kConnectionInfoRecordSize);
  Put32(record + conninfo::kCode, 4);
}

void ConnectionInfoWriter::Raise(ULONG code) {
  if (sink_) sink_->NotifyAll(this, PortIndex(), code);
}

using namespace conninfo;

int ConnectionInfoWriter::Begin(const char* text) {
  Change([&](UCHAR* r) {
    InitRecord(r);
    const char* t = text;
    while (t && (*t == ' ' || *t == '\t')) ++t;
    PutText(r + kNameText, kNameTextSize, t);
    Put32(r + kState, 1);
  });
  Raise(3);
  return 0;
}

int ConnectionInfoWriter::SetNumbers(ULONG a, ULONG b, ULONG c) {
  Change([&](UCHAR* r) {
    Put32(r + kNumber1, a);
    Put32(r + kNumber5, b);
    Put32(r + kNumber4, c);
  });
  Raise(0);
  return 0;
}

int ConnectionInfoWriter::SetNumber2(ULONG a) {
  Change([&](UCHAR* r) { Put32(r + kNumber2, a); });
  Raise(0);
  return 0;
}

int ConnectionInfoWriter::SetNumber3(ULONG a) {
  Change([&](UCHAR* r) { Put32(r + kNumber3, a); });
  Raise(0);
  return 0;
}

int ConnectionInfoWriter::SetComPortControl(bool negotiated) {
  Change([&](UCHAR* r) { Put32(r + kComPortControl, negotiated ? 1 : 0); });
  Raise(0);
  return 0;
}

int ConnectionInfoWriter::SetCipher(ULONG bits, const char* name) {
  Change([&](UCHAR* r) {
    PutText(r + kCipherName, kCipherNameSize, name);
    Put32(r + kCipherBits, bits);
  });
  Raise(0);
  return 0;
}

int ConnectionInfoWriter::MarkDisconnected(ULONG status) {
  Change([&](UCHAR* r) {
    Put32(r + kConnected, 0);
    Put32(r + kStatus, status);
    Put32(r + kCipherBits, 0);
    PutText(r + kCipherName, kCipherNameSize, nullptr);
  });
  Raise(0);
  return 0;
}

int ConnectionInfoWriter::SetConnectResult(ULONG status, const SocketAddress* address) {
  Change([&](UCHAR* r) {
    Put32(r + kStatus, status);
    Put32(r + kConnected, status == 0 ? 1 : 0);
    if (status == 0 && address) {
      USHORT port = address->port;
      std::memcpy(r + kRemotePort, &port, 2);
      Put32(r + kRemoteAddress, address->address);
    }
  });
  Raise(status != 0 ? 6 : 0);
  return 0;
}

int ConnectionInfoWriter::MarkConnected() {
  Change([](UCHAR* r) { Put32(r + kState, 8); });
  Raise(0);
  return 0;
}

int ConnectionInfoWriter::SetClosed(ULONG code, const char* message) {
  Change([&](UCHAR* r) {
    Put32(r + kState, 0);
    Put32(r + kCode, code);
    PutText(r + kCloseMessage, kCloseMessageSize, message);
  });
  Raise(1);
  return 0;
}

int ConnectionInfoWriter::SetTexts(const char* name, const char* detail) {
  Change([&](UCHAR* r) {
    InitRecord(r);
    PutText(r + kNameText, kNameTextSize, name);
    PutText(r + kDetailText, kDetailTextSize, detail);
  });
  Raise(2);
  return 0;
}

int ConnectionInfoWriter::SetState(ULONG state) {
  Change([&](UCHAR* r) { Put32(r + kState, state); });
  Raise(0);
  return 0;
}

int ConnectionInfoWriter::Reset() {
  Change([](UCHAR* r) {
    Put32(r + kState, 0);
    for (ULONG o : {kNumber1, kNumber2, kNumber3, kNumber4, kNumber5}) Put32(r + o, 0);
  });
  Raise(0);
  return 0;
}

int ConnectionInfoWriter::SetNote(const char* text) {
  Change([&](UCHAR* r) { PutText(r + kNoteText, kNoteTextSize, text); });
  Raise(4);
  return 0;
}

int ConnectionInfoWriter::SetDetails(ULONG flag, const char* shortText, ULONG number, const char* longText) {
  Change([&](UCHAR* r) {
    Put32(r + kDetailFlag, flag & 0xFF);
    Put32(r + kDetailNumber, number);
    PutText(r + kDetailShort, kDetailShortSize, shortText);
    PutText(r + kDetailLong, kDetailLongSize, longText);
  });
  Raise(5);
  return 0;
}

// ---- binding ---------------------------------------------------------------------------

PortStatusBinding::PortStatusBinding(PortNameSource* redirector, ConnectionInfo** redirectorSlot,
                                     PortNameSource* uart, PortActivity** uartSlot,
                                     PortActivityEventSink* activitySink, ConnectionInfoEventSink* connectionSink)
    : redirectorSlot_(redirectorSlot),
      uartSlot_(uartSlot),
      connection_(connectionInfoTable, redirector, connectionSink),
      activity_(portActivityTable, uart, activitySink) {
  if (redirectorSlot_) *redirectorSlot_ = &connection_;
  if (uartSlot_) *uartSlot_ = &activity_;
}

PortStatusBinding::~PortStatusBinding() {
  if (redirectorSlot_) *redirectorSlot_ = nullptr;
  if (uartSlot_) *uartSlot_ = nullptr;
}

void PortStatusBinding::Retire() {
  connection_.Retire();
  activity_.Retire();
  redirectorSlot_ = nullptr;
}

void* PortStatusBinding::operator new(size_t bytes) noexcept { return HeapAllocate(dcemHeap, bytes); }
void PortStatusBinding::operator delete(void* p) noexcept { HeapFree(dcemHeap, p); }
