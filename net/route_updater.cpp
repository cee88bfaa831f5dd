// The route updater: a queue of host-route requests worked off by a system
// thread of its own, which exists only while requests are pending.
#include "net/host_routes.h"
#include "platform/ke/ob.h"
#include "platform/ke/pool.h"

namespace {
constexpr ULONG kTagDdk = 0x206B6444;  // "Ddk "
}

GlobalObject<RouteUpdater> routeUpdater;
namespace {
COMSTRAND_GLOBAL_ROW GlobalObjectRow routeUpdaterRow(GlobalRow::routeUpdater, [] { routeUpdater.Build(); });
}  // namespace

RouteUpdater::RouteUpdater() { CreateMutexObject(mutex_); }

RouteUpdater::~RouteUpdater() {
  Shutdown();
  DestroyMutexObject(mutex_);
}

void RouteUpdater::QueueUpdate(ULONG address, bool add) {
  if (mutex_ == nullptr) CreateMutexObject(mutex_);
  LockMutexObject(mutex_);
  auto* request = static_cast<RouteRequest*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(RouteRequest), kTagDdk));
  if (request != nullptr) {
    *request = RouteRequest{address, !add, nullptr};
    RouteRequest** tail = &head_;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = request;
    if (!running_) {
      // A thread that has marked itself finished is still collected here.
      if (thread_ != nullptr) {
        KeWaitForSingleObject(thread_, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(thread_);
        thread_ = nullptr;
      }
      HANDLE handle = nullptr;
      if (NT_SUCCESS(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, ThreadStart, this))) {
        running_ = true;
        ObReferenceObjectByHandle(handle, 0, *PsThreadType, KernelMode, reinterpret_cast<PVOID*>(&thread_), nullptr);
        ZwClose(handle);
      }
    }
  }
  UnlockMutexObject(mutex_);
}

void RouteUpdater::ThreadStart(PVOID context) {
  static_cast<RouteUpdater*>(context)->ThreadProc();
  PsTerminateSystemThread(STATUS_SUCCESS);
}

// The updater thread: works requests off with the mutex released, and marks
// itself finished while it still holds the mutex, so that a request queued
// at that moment starts a new thread.
void RouteUpdater::ThreadProc() {
  LockMutexObject(mutex_);
  if (table_ == nullptr) table_ = new HostRouteTable();
  while (head_ != nullptr) {
    RouteRequest* request = head_;
    head_ = request->next;
    UnlockMutexObject(mutex_);
    if (table_ != nullptr) {
      if (request->remove) {
        table_->ReleaseHostRoute(request->address);
      } else {
        table_->AddHostRoute(request->address);
      }
    }
    ExFreePoolWithTag(request, kTagDdk);
    LockMutexObject(mutex_);
  }
  running_ = false;
  UnlockMutexObject(mutex_);
}

void RouteUpdater::Drain() {
  LockMutexObject(mutex_);
  PKTHREAD thread = thread_;
  thread_ = nullptr;
  UnlockMutexObject(mutex_);
  if (thread != nullptr) {
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
  }
}

void RouteUpdater::Shutdown() {
  Drain();
  LockMutexObject(mutex_);
  HostRouteTable* table = table_;
  table_ = nullptr;
  while (head_ != nullptr) {
    RouteRequest* request = head_;
    head_ = request->next;
    ExFreePoolWithTag(request, kTagDdk);
  }
  UnlockMutexObject(mutex_);
  delete table;
}
