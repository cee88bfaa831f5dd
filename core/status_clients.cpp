#include "core/status_clients.h"

#include "core/global_heaps.h"
#include "core/kernel_utils.h"
#include "platform/ke/event_object.h"
#include "platform/ke/ob.h"

// ---- clients -------------------------------------------------------------------------

void* StatusClient::operator new(size_t bytes) noexcept { return HeapAllocate(dcemHeap, bytes); }
void StatusClient::operator delete(void* p) noexcept { HeapFree(dcemHeap, p); }

bool StatusClient::Map(Mapping& m) {
  PVOID base = m.block->Data();
  SIZE_T length = m.block->Size();
  m.mdl = static_cast<PMDL>(HeapAllocate(dcemHeap, MmSizeOfMdl(base, length)));
  if (!m.mdl) return false;
  MmInitializeMdl(m.mdl, base, length);
  m.mdl->MdlFlags |= MDL_MAPPING_CAN_FAIL;
  MmProbeAndLockPages(m.mdl, KernelMode, IoModifyAccess);
  m.user = MmMapLockedPagesSpecifyCache(m.mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
  if (m.user) return true;
  MmUnlockPages(m.mdl);
  HeapFree(dcemHeap, m.mdl);
  m.mdl = nullptr;
  return false;
}

void StatusClient::Unmap(Mapping& m) {
  if (m.user) {
    MmUnmapLockedPages(reinterpret_cast<PVOID>(PAGE_ALIGN_ADDRESS(m.user)), m.mdl);
    MmUnlockPages(m.mdl);
    m.user = nullptr;
  }
  if (m.mdl) HeapFree(dcemHeap, m.mdl);
  m.mdl = nullptr;
  if (m.block) m.block->Release();
  m.block = nullptr;
}

StatusClient::StatusClient(StatusTable* table, StatusKind flagKind, HANDLE event, PVOID fileObject)
    : file_(fileObject) {
  PVOID object = nullptr;
  if (!NT_SUCCESS(ObReferenceObjectByHandle(event, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &object,
                                            nullptr)))
    return;
  event_ = static_cast<PKEVENT>(object);
  block_.block = table ? table->AcquireCurrent() : nullptr;
  if (!block_.block || !Map(block_)) {
    Unmap(block_);
    return;
  }
  flags_.block = StatusBlock::NewFlagBlock(flagKind);
  if (!flags_.block || !Map(flags_)) Unmap(flags_);
}

StatusClient::~StatusClient() {
  Unmap(block_);
  Unmap(flags_);
  if (event_) ObDereferenceObject(event_);
}

void StatusClient::Signal(ULONG portIndex, ULONG code) {
  // Flag first, then the event: a client that wakes finds the flag set.
  if (flags_.block) flags_.block->SetEventFlag(portIndex, code);
  if (event_) KeSetEvent(event_, 0, FALSE);
}

ConnectionInfoClient::ConnectionInfoClient(StatusTable* table, HANDLE event, PVOID fileObject)
    : StatusClient(table, StatusKind::ConnectionInfoFlags, event, fileObject),
      terminalServices_(IsTerminalServer()) {}

void ConnectionInfoClient::Signal(ULONG portIndex, ULONG code) {
  if (!terminalServices_ || code == 0) StatusClient::Signal(portIndex, code);
}

// ---- lists ----------------------------------------------------------------------------

StatusClientList::StatusClientList() { CreateMutexObject(mutex_); }

StatusClientList::~StatusClientList() {
  while (!clients_.IsAlone()) delete static_cast<StatusClient*>(clients_.Next());
  DestroyMutexObject(mutex_);
}

PVOID StatusClientList::Insert(StatusClient* client) {
  if (!client) return nullptr;
  if (!client->Valid() || !client->BlockAddress()) {
    delete client;
    return nullptr;
  }
  LockMutexObject(mutex_);
  client->InsertAfter(&clients_);
  count_.fetch_add(1, std::memory_order_release);
  UnlockMutexObject(mutex_);
  return client->BlockAddress();
}

PVOID StatusClientList::FindEventFlags(PVOID fileObject) {
  PVOID address = nullptr;
  LockMutexObject(mutex_);
  for (ListNode* n = clients_.Next(); n != &clients_; n = n->Next()) {
    auto* c = static_cast<StatusClient*>(n);
    if (c->FileObject() == fileObject) {
      address = c->FlagAddress();
      break;
    }
  }
  UnlockMutexObject(mutex_);
  return address;
}

ULONG StatusClientList::Count() {
  ULONG n = 0;
  LockMutexObject(mutex_);
  for (ListNode* p = clients_.Next(); p != &clients_; p = p->Next()) ++n;
  UnlockMutexObject(mutex_);
  return n;
}

bool StatusClientList::RemoveByFile(PVOID fileObject) {
  ListNode removed;
  LockMutexObject(mutex_);
  for (ListNode* n = clients_.Next(); n != &clients_;) {
    ListNode* next = n->Next();
    if (static_cast<StatusClient*>(n)->FileObject() == fileObject) {
      n->Unlink();
      n->InsertBefore(&removed);
      count_.fetch_sub(1, std::memory_order_release);
    }
    n = next;
  }
  UnlockMutexObject(mutex_);
  bool any = !removed.IsAlone();
  while (!removed.IsAlone()) delete static_cast<StatusClient*>(removed.Next());
  return any;
}

void StatusClientList::SignalAll(ULONG portIndex, ULONG code) {
  if (count_.load(std::memory_order_acquire) == 0) return;
  LockMutexObject(mutex_);
  for (ListNode* n = clients_.Next(); n != &clients_; n = n->Next())
    static_cast<StatusClient*>(n)->Signal(portIndex, code);
  UnlockMutexObject(mutex_);
}

StatusTable* ConnectionInfoClientList::Table() const { return table_ ? table_ : connectionInfoTable; }
StatusTable* PortActivityClientList::Table() const { return table_ ? table_ : portActivityTable; }

PVOID ConnectionInfoClientList::AddClient(HANDLE event, PVOID fileObject) {
  return Insert(new ConnectionInfoClient(Table(), event, fileObject));
}

PVOID PortActivityClientList::AddClient(HANDLE event, PVOID fileObject) {
  return Insert(new PortActivityClient(Table(), event, fileObject));
}

void ConnectionInfoClientList::NotifyAll(ConnectionInfoWriter*, LONG portIndex, ULONG code) {
  SignalAll(static_cast<ULONG>(portIndex), code);
}

void PortActivityClientList::NotifyAll(PortActivityWriter*, LONG portIndex) {
  SignalAll(static_cast<ULONG>(portIndex), 0);
}
