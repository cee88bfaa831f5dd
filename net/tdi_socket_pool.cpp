// The idle-pipe pool.
#include "net/tdi_socket_pool.h"

#include <new>

#include "core/global_heaps.h"
#include "core/registry_settings.h"
#include "core/tick.h"
#include "net/tcp_listener.h"
#include "platform/ke/ob.h"

namespace {

TDISocketPoolEntry* EntryOf(ListNode* n) { return static_cast<TDISocketPoolEntry*>(n); }

}  // namespace

void* TDISocketPoolEntry::operator new(SIZE_T bytes) noexcept { return HeapAllocate(sockHeap, bytes); }
void TDISocketPoolEntry::operator delete(void* p) noexcept { HeapFree(sockHeap, p); }

TDISocketPool::TDISocketPool() : TimerClient(&poolTable_) {
  KeInitializeEvent(&ended_, NotificationEvent, FALSE);
  CreateMutexObject(parkingMutex_);
  running_ = true;
  HANDLE thread = nullptr;
  started_ = NT_SUCCESS(PsCreateSystemThread(&thread, 0, nullptr, nullptr, nullptr, &ThreadStart, this));
  if (thread) ZwClose(thread);
}

TDISocketPool::~TDISocketPool() {
  if (started_) {
    StopTimerLoop(poolTable_, running_);
    KeWaitForSingleObject(&ended_, Executive, KernelMode, FALSE, nullptr);
  }
  poolTable_.CancelTimer(&expiry_);
  Sweep(true);
  // Pipes in use belong to their sockets: only their entries go.
  while (!inUse_.IsAlone()) delete EntryOf(inUse_.Next());
  while (!idle_.IsAlone()) {
    TDISocketPoolEntry* e = EntryOf(idle_.Next());
    KStreamSocketPipe* pipe = e->pipe;
    delete e;
    delete pipe;
  }
  DestroyMutexObject(parkingMutex_);
}

void TDISocketPool::ThreadStart(PVOID context) { static_cast<TDISocketPool*>(context)->ThreadProc(); }

// The pool thread: the expiry tick and the parked pipes' events.
void TDISocketPool::ThreadProc() {
  poolTable_.SetTimer(this, &expiry_, kFirstTickMs, 0);
  RunTimerLoop(poolTable_, running_);
  KeSetEvent(&ended_, 0, FALSE);
}

// Any IRQL <= DISPATCH_LEVEL (the "SOCK" heap is non-paged). Detaches the
// pipe from its client and parks its queue on table.
TDISocketPoolEntry* TDISocketPool::MakeEntry(KStreamSocketPipe* pipe, TimerTable* table) {
  auto* e = new TDISocketPoolEntry;
  if (!e) return nullptr;
  e->pipe = pipe;
  pipe->SetClient(nullptr);
  pipe->Queue().SetTimerTable(table);
  e->stamp = GetTickMs();
  return e;
}

KStreamSocketPipe* TDISocketPool::Acquire(StreamSocketEventSink* client, TimerTable* table,
                                          const TA_IP_ADDRESS* local) {
  if (local) return new (std::nothrow) KStreamSocketPipe(client, table, local, 16, 6, nullptr);
  lock_.Lock();
  if (!idle_.IsAlone()) {
    TDISocketPoolEntry* e = EntryOf(idle_.Next());
    e->Unlink();
    e->InsertBefore(&inUse_);
    KStreamSocketPipe* pipe = e->pipe;
    lock_.Unlock();
    pipe->SetClient(client);
    pipe->Queue().SetTimerTable(table);
    pipe->Reset(pipe->RequestCount());
    return pipe;
  }
  lock_.Unlock();
  auto* pipe = new (std::nothrow) KStreamSocketPipe(client, table, nullptr, 16, 6, nullptr);
  if (!pipe) return nullptr;
  TDISocketPoolEntry* e = MakeEntry(pipe, table);
  pipe->SetClient(client);
  pipe->Queue().SetTimerTable(table);
  pipe->Reset(pipe->RequestCount());
  if (e) {
    lock_.Lock();
    e->InsertBefore(&inUse_);
    lock_.Unlock();
  }
  return pipe;
}

void TDISocketPool::Release(StreamSocketEventSink*, KStreamSocketPipe* pipe) {
  if (!pipe) return;
  // A listener pipe goes back to its own address before it can idle.
  if (pipe->Borrowing()) pipe->bind(nullptr);
  lock_.Lock();
  TDISocketPoolEntry* found = nullptr;
  for (ListNode* n = inUse_.Next(); n != &inUse_; n = n->Next()) {
    if (EntryOf(n)->pipe == pipe) {
      found = EntryOf(n);
      break;
    }
  }
  if (found) found->Unlink();
  bool reuse = found && pipe->State() == DNIKStreamSocket::CONN_IDLE && !pipe->Borrowing();
  if (reuse) {
    found->stamp = GetTickMs();
    found->InsertBefore(&idle_);
    pipe->SetClient(nullptr);
    pipe->Queue().SetTimerTable(&parkingTable_);
  }
  lock_.Unlock();
  if (reuse) return;
  delete found;
  LockMutexObject(parkingMutex_);
  delete pipe;
  UnlockMutexObject(parkingMutex_);
}

// Any IRQL <= DISPATCH_LEVEL.
void TDISocketPool::AddClosing(KStreamSocketPipe* pipe) {
  TDISocketPoolEntry* e = MakeEntry(pipe, &parkingTable_);
  if (!e) return;
  lock_.Lock();
  e->InsertBefore(&closing_);
  lock_.Unlock();
}

bool TDISocketPool::isClosed(KStreamSocketPipe* pipe) {
  pipe->RunPendingSwitch();
  return pipe->PipeStateValue() == PIPE_CLOSED;
}

void TDISocketPool::Sweep(bool force) {
  ULONG now = GetTickMs();
  // Take the closing list, judge each pipe unlocked, put back the living.
  ListNode taken, work, keep;
  lock_.Lock();
  while (!closing_.IsAlone()) {
    ListNode* n = closing_.Next();
    n->Unlink();
    n->InsertBefore(&taken);
  }
  lock_.Unlock();
  while (!taken.IsAlone()) {
    TDISocketPoolEntry* e = EntryOf(taken.Next());
    e->Unlink();
    KStreamSocketPipe* pipe = e->pipe;
    ULONG age = now - e->stamp;  // wrap-safe
    if (force || isClosed(pipe)) {
      // An accepted connection's pipe stays a minute, unless the pool ends.
      if (force || !pipe->AcceptedFrom() || age > kAcceptedLingerMs) {
        e->InsertBefore(&work);
        continue;
      }
    } else if (age > kClosingLimitMs) {
      pipe->ForceClosed();  // goes at the next sweep
    }
    e->InsertBefore(&keep);
  }
  lock_.Lock();
  while (!keep.IsAlone()) {  // back at the front, in their order
    ListNode* n = keep.Prev();
    n->Unlink();
    n->InsertAfter(&closing_);
  }
  lock_.Unlock();
  while (!work.IsAlone()) {
    TDISocketPoolEntry* e = EntryOf(work.Next());
    KStreamSocketPipe* pipe = e->pipe;
    delete e;
    if (TCPListenSocket* listen = pipe->AcceptedFrom()) {
      pipe->bind(nullptr);
      listen->ReleaseConnection();
    }
    Release(nullptr, pipe);
  }
}

// The pool thread.
ULONG TDISocketPool::timeoutExpired(TimerSlot* handle, ULONG) {
  if (handle != expiry_) return 0;
  expiry_ = nullptr;
  LockMutexObject(parkingMutex_);
  while (parkingTable_.NextDue() == 0) parkingTable_.FireDue();
  UnlockMutexObject(parkingMutex_);
  ULONG now = GetTickMs();
  ULONG expiration = kDefaultExpirationMs;
  ReadGlobalDword("TDISocketExpiration", &expiration, kDefaultExpirationMs);
  Sweep(false);
  ListNode expired;
  lock_.Lock();
  for (ListNode* n = idle_.Next(); n != &idle_;) {
    ListNode* next = n->Next();
    if (now - EntryOf(n)->stamp > expiration) {
      n->Unlink();
      n->InsertBefore(&expired);
    }
    n = next;
  }
  lock_.Unlock();
  while (!expired.IsAlone()) {
    TDISocketPoolEntry* e = EntryOf(expired.Next());
    KStreamSocketPipe* pipe = e->pipe;
    delete e;
    delete pipe;
  }
  poolTable_.SetTimer(this, &expiry_, kTickMs, 0);
  return 0;
}

ULONG TDISocketPool::Count(ListNode& list) {
  ULONG n = 0;
  for (ListNode* p = list.Next(); p != &list; p = p->Next()) ++n;
  return n;
}

ULONG TDISocketPool::InUseCount() {
  lock_.Lock();
  ULONG n = Count(inUse_);
  lock_.Unlock();
  return n;
}

ULONG TDISocketPool::IdleCount() {
  lock_.Lock();
  ULONG n = Count(idle_);
  lock_.Unlock();
  return n;
}

ULONG TDISocketPool::ClosingCount() {
  lock_.Lock();
  ULONG n = Count(closing_);
  lock_.Unlock();
  return n;
}

void TDISocketPool::ForgetListenSocket(TCPListenSocket* listen) {
  lock_.Lock();
  for (ListNode* list : {&inUse_, &idle_, &closing_})
    for (ListNode* n = list->Next(); n != list; n = n->Next())
      if (EntryOf(n)->pipe->AcceptedFrom() == listen) EntryOf(n)->pipe->ForgetAcceptedFrom();
  lock_.Unlock();
}
