// The idle-pipe pool: hands out stream socket pipes for connections, takes
// them back when a connection ends, watches closing pipes until they are
// dead, keeps idle pipes for reuse and deletes those left idle for
// TDISocketExpiration ms. Its own thread runs the expiry tick and the
// deferred events of the pipes it holds.
#pragma once

#include <atomic>

#include "core/global_objects.h"
#include "core/list_node.h"
#include "core/sync.h"
#include "core/timer_table.h"
#include "net/stream_socket_pipe.h"

// One pipe on one of the pool's lists; lives on the "SOCK" heap. Deleting an
// entry never deletes its pipe.
struct TDISocketPoolEntry : ListNode {
  KStreamSocketPipe* pipe = nullptr;
  ULONG stamp = 0;  // GetTickMs when made or last moved

  static void* operator new(SIZE_T bytes) noexcept;
  static void operator delete(void* p) noexcept;
};

class TDISocketPool : public TimerClient {
 public:
  static constexpr ULONG kFirstTickMs = 1000;
  static constexpr ULONG kTickMs = 30000;
  static constexpr ULONG kAcceptedLingerMs = 60000;
  static constexpr ULONG kClosingLimitMs = 900000;
  static constexpr ULONG kDefaultExpirationMs = 300000;

  // Starts the pool thread at once.
  TDISocketPool();
  // Stops the thread, releases every closing pipe, deletes the idle ones.
  ~TDISocketPool() override;

  // A pipe for client on table: with a local address a new pipe bound to it
  // (unknown to the pool), else an idle one or a new one. Null without memory.
  // The client's thread, PASSIVE_LEVEL.
  KStreamSocketPipe* Acquire(StreamSocketEventSink* client, TimerTable* table, const TA_IP_ADDRESS* local);
  // Takes a pipe back: idle when its endpoint is idle, else deleted.
  // PASSIVE_LEVEL.
  void Release(StreamSocketEventSink* client, KStreamSocketPipe* pipe);
  // Watches a pipe whose connection is ending. Any IRQL <= DISPATCH_LEVEL.
  void AddClosing(KStreamSocketPipe* pipe);
  // Releases the closing pipes that are dead; force releases them all.
  // PASSIVE_LEVEL.
  void Sweep(bool force);
  // A listen socket is going: the pipes it accepted forget it, so that no
  // sweep reaches it afterwards. Any IRQL <= DISPATCH_LEVEL.
  void ForgetListenSocket(TCPListenSocket* listen);
  // Runs a pipe's events that nobody else will run; true when it is closed.
  bool isClosed(KStreamSocketPipe* pipe);

  // The pool thread: the expiry tick.
  ULONG timeoutExpired(TimerSlot* handle, ULONG cookie) override;

  // For tests and status: the number of pipes on each list.
  ULONG InUseCount();
  ULONG IdleCount();
  ULONG ClosingCount();

 private:
  static void ThreadStart(PVOID context);
  void ThreadProc();
  TDISocketPoolEntry* MakeEntry(KStreamSocketPipe* pipe, TimerTable* table);
  static ULONG Count(ListNode& list);

  SpinLock lock_;
  ListNode inUse_, idle_, closing_;
  std::atomic<bool> running_{false};
  TimerTable poolTable_;
  TimerTable parkingTable_;
  // Held while the pool thread runs the parked pipes' events and while a
  // parked pipe is deleted, so that no pipe goes while its event runs.
  MutexHolder parkingMutex_ = nullptr;
  TimerSlot* expiry_ = nullptr;
  KEVENT ended_;
  bool started_ = false;
};

// The driver's one pool, built by the static constructors.
extern GlobalObject<TDISocketPool> tdiSocketPool;
