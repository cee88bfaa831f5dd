// System threads and thread objects.
//
// A thread made by PsCreateSystemThread is a platform thread: it counts as
// busy for platform::clock::Settle except while it waits. Its object is
// signalled when it ends, and a handle to it names it for
// ObReferenceObjectByHandle. Other threads (a test's main thread, a host's
// own threads) get a thread object on first use, which is not counted.
#include <atomic>
#include <thread>
#include <pthread.h>
#include <unistd.h>

#include "platform/ke/internal.h"
#include "platform/ke/ob.h"
#include "platform/ke/wait_hash.h"

namespace {

std::atomic<ULONG_PTR> gNextThreadId{4};
// System threads made and not yet ended.
std::atomic<unsigned> gLiveThreads{0};

struct ThreadExit {
  NTSTATUS status;
};

void InitThread(KTHREAD* t, bool counted, bool system) {
  t->Header.Type = platform::ke::kThread;
  t->Header.SignalState = 0;
  t->Header.WaitListHead = nullptr;
  t->CurrentWait = nullptr;
  t->AlertWait = nullptr;
  t->Alerted = false;
  t->Counted = counted;
  t->System = system;
  t->Priority = 8;
  t->Id = gNextThreadId.fetch_add(4);
}

class ThreadObject : public ObObject {
 public:
  ThreadObject() : ObObject(*PsThreadType, &thread_) { InitThread(&thread_, true, true); }
  KTHREAD* Thread() { return &thread_; }

 private:
  KTHREAD thread_;
};

thread_local KTHREAD* tCurrent = nullptr;

// Thread objects of threads that the platform did not make. A thread's
// object goes when the thread ends, after its thread-local destructors
// (which may still ask for their thread): a host makes such a thread for
// every client connection and every open of a pseudo-terminal, so objects
// kept for the life of the process would add up. The main thread's object
// stays for good, since static destructors run on it after its
// thread-local storage is gone.
std::atomic<long> gForeignThreads{0};
KTHREAD* gMainThread = nullptr;

void EndForeignThread(void* object) {
  auto* thread = static_cast<KTHREAD*>(object);
  if (tCurrent == thread) tCurrent = nullptr;
  delete thread;
  gForeignThreads.fetch_sub(1, std::memory_order_relaxed);
}

pthread_key_t ForeignThreadKey() {
  static pthread_key_t key = [] {
    pthread_key_t k;
    if (pthread_key_create(&k, &EndForeignThread) != 0) PlatformBugCheck("no thread key for thread objects");
    return k;
  }();
  return key;
}

struct StartBlock {
  ThreadObject* object;
  PKSTART_ROUTINE routine;
  PVOID context;
};

void Trampoline(StartBlock block) {
  tCurrent = block.object->Thread();
  try {
    block.routine(block.context);
  } catch (const ThreadExit&) {
  }
  if (KeGetCurrentIrql() != PASSIVE_LEVEL)
    PlatformBugCheck("system thread ended at IRQL %u", KeGetCurrentIrql());
  platform::ke::gBusyThreads.fetch_sub(1, std::memory_order_acq_rel);
  platform::ke::SignalThreadEnded(block.object->Thread());
  gLiveThreads.fetch_sub(1, std::memory_order_relaxed);
  tCurrent = nullptr;
  block.object->Dereference();  // the thread's own reference
}

}  // namespace

PKTHREAD KeGetCurrentThread() {
  if (tCurrent) return tCurrent;
  auto* thread = new KTHREAD;
  InitThread(thread, false, false);
  tCurrent = thread;
  gForeignThreads.fetch_add(1, std::memory_order_relaxed);
  if (gettid() == getpid())
    gMainThread = thread;  // kept: see above
  else if (pthread_setspecific(ForeignThreadKey(), thread) != 0) {
    PlatformBugCheck("cannot keep a thread object");
  }
  return tCurrent;
}

long platform::ke::ForeignThreadObjects() { return gForeignThreads.load(std::memory_order_relaxed); }

NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ULONG, OBJECT_ATTRIBUTES*, HANDLE, CLIENT_ID* clientId,
                              PKSTART_ROUTINE startRoutine, PVOID startContext) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) PlatformBugCheck("PsCreateSystemThread above PASSIVE_LEVEL");
  auto* object = new ThreadObject;
  object->Reference();  // the thread's own reference
  platform::ke::gBusyThreads.fetch_add(1, std::memory_order_acq_rel);
  HANDLE handle = ObInsertHandle(object);
  object->Dereference();  // the handle and the thread hold it now
  if (clientId) {
    clientId->UniqueProcess = PsGetCurrentProcessId();
    clientId->UniqueThread = reinterpret_cast<HANDLE>(object->Thread()->Id);
  }
  platform::ke::FitWaitHash(gLiveThreads.fetch_add(1, std::memory_order_relaxed) + 1);
  try {
    std::thread(Trampoline, StartBlock{object, startRoutine, startContext}).detach();
  } catch (...) {
    gLiveThreads.fetch_sub(1, std::memory_order_relaxed);
    platform::ke::gBusyThreads.fetch_sub(1, std::memory_order_acq_rel);
    object->Dereference();
    ZwClose(handle);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (threadHandle) {
    *threadHandle = handle;
  } else {
    ZwClose(handle);
  }
  return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS exitStatus) {
  if (!tCurrent || !tCurrent->System) PlatformBugCheck("PsTerminateSystemThread outside a system thread");
  throw ThreadExit{exitStatus};
}

HANDLE PsGetCurrentThreadId() { return reinterpret_cast<HANDLE>(KeGetCurrentThread()->Id); }

namespace {
std::atomic<platform::ke::ProcessIdHook> gProcessIdHook{nullptr};
}
void platform::ke::SetProcessIdHook(ProcessIdHook hook) { gProcessIdHook.store(hook); }

HANDLE PsGetCurrentProcessId() {
  platform::ke::ProcessIdHook hook = gProcessIdHook.load();
  ULONG pid = hook ? hook() : 0;
  return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(pid ? pid : static_cast<ULONG>(getpid())));
}

KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority) {
  KPRIORITY old = thread->Priority;
  thread->Priority = priority;
  return old;
}

BOOLEAN PsIsSystemThread(PETHREAD thread) { return thread->System ? TRUE : FALSE; }
