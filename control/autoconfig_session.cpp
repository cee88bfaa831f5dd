// The session base: references, posts, and the threads unload waits for.
#include "control/autoconfig_session.h"

#include "control/config_heap.h"
#include "platform/ke/ob.h"

namespace {

// Every session thread started since the last unload, referenced, so that
// unload can wait for each; finished ones are let go when the next starts.
struct ThreadEntry {
  PVOID thread;
  ThreadEntry* next;
};

// The lock guards the list only. The event is a notification event, so once set it stays set and
// releases every sleeping session thread, not just one.
struct SessionThreads {
  SessionThreads() { KeInitializeEvent(&unloading, NotificationEvent, FALSE); }

  SpinLock lock;
  ThreadEntry* head = nullptr;
  KEVENT unloading;
};

SessionThreads& Threads() {
  static SessionThreads threads;
  return threads;
}

// A zero timeout polls without blocking, which is what allows the call under the spin lock. A
// thread object is signaled once its thread has ended.
bool Finished(PVOID thread) {
  LARGE_INTEGER now;
  now.QuadPart = 0;
  return KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &now) == STATUS_SUCCESS;
}

// Takes over the caller's reference to the thread. Finished entries are unlinked under the lock
// but dereferenced and freed after it, keeping the locked part short.
void Register(PVOID thread) {
  SessionThreads& t = Threads();
  auto* entry = static_cast<ThreadEntry*>(ConfigHeapAlloc(sizeof(ThreadEntry)));
  if (entry == nullptr) {
    // Without a record unload cannot wait for it; it still ends by itself.
    ObDereferenceObject(thread);
    return;
  }
  t.lock.Lock();
  ThreadEntry* finished = nullptr;
  // p points at the link itself, so removing the head needs no special case; it advances only when
  // nothing was removed.
  for (ThreadEntry** p = &t.head; *p != nullptr;) {
    if (Finished((*p)->thread)) {
      ThreadEntry* done = *p;
      *p = done->next;
      done->next = finished;
      finished = done;
    } else {
      p = &(*p)->next;
    }
  }
  *entry = ThreadEntry{thread, t.head};
  t.head = entry;
  t.lock.Unlock();
  while (finished != nullptr) {
    ThreadEntry* next = finished->next;
    ObDereferenceObject(finished->thread);
    ConfigHeapFree(finished);
    finished = next;
  }
}

}  // namespace

bool SessionSleep(ULONG ms, PKEVENT cancel) {
  LARGE_INTEGER timeout;
  // Negative means relative, in units of 100 ns: 500 ms becomes -5000000. Widening first matters,
  // as 300000 ms gives 3000000000, too large for a signed 32-bit value.
  timeout.QuadPart = -static_cast<LONGLONG>(ms) * 10000;
  PVOID objects[2] = {&Threads().unloading, cancel};
  return KeWaitForMultipleObjects(cancel != nullptr ? 2 : 1, objects, WaitAny, Executive, KernelMode, FALSE, &timeout,
                                  nullptr) == STATUS_TIMEOUT;
}

bool SessionsUnloading() { return KeReadStateEvent(&Threads().unloading) != 0; }

// The event stays set after an unload, and without this reset every later pause would end
// immediately.
void SessionsBegin() { KeResetEvent(&Threads().unloading); }

void SessionsUnloadAndJoin() {
  SessionThreads& t = Threads();
  // Set before joining, so that sleeping threads wake now and the waits below need not last out
  // their pauses.
  KeSetEvent(&t.unloading, 0, FALSE);
  for (;;) {
    // The list is detached under the lock and waited on outside it, since a blocking wait is not
    // allowed under a spin lock. The loop repeats to catch threads registered meanwhile.
    t.lock.Lock();
    ThreadEntry* list = t.head;
    t.head = nullptr;
    t.lock.Unlock();
    if (list == nullptr) return;
    while (list != nullptr) {
      ThreadEntry* next = list->next;
      KeWaitForSingleObject(list->thread, Executive, KernelMode, FALSE, nullptr);
      ObDereferenceObject(list->thread);
      ConfigHeapFree(list);
      list = next;
    }
  }
}

// ---- the session base ---------------------------------------------------------------

AutoConfigurationSession::AutoConfigurationSession(NotificationSink* sink) : sink_(sink) {
  CreateMutexObject(countMutex_);
}

AutoConfigurationSession::~AutoConfigurationSession() {
  DestroyMutexObject(countMutex_);
  SessionPlaces::Give(place_);
}

// Being noexcept, a null result makes the new expression skip the constructor and yield null.
void* AutoConfigurationSession::operator new(SIZE_T bytes) noexcept { return ConfigHeapAlloc(bytes); }
void AutoConfigurationSession::operator delete(void* p) noexcept { ConfigHeapFree(p); }

void AutoConfigurationSession::safeDelete() {
  LockMutexObject(countMutex_);
  if (count_ > 0 && --count_ == 0) {
    // Unlocked before the delete because the destructor destroys this mutex.
    UnlockMutexObject(countMutex_);
    delete this;
    return;
  }
  UnlockMutexObject(countMutex_);
}

// Post calls the sink while holding the same mutex, so this waits for a post in progress; after it
// returns the sink is no longer used.
void AutoConfigurationSession::Detach() {
  LockMutexObject(countMutex_);
  sink_ = nullptr;
  UnlockMutexObject(countMutex_);
}

void AutoConfigurationSession::Post(const Notification* notification) {
  LockMutexObject(countMutex_);
  if (sink_ != nullptr) sink_->notify(notification);
  UnlockMutexObject(countMutex_);
}

void AutoConfigurationSession::Post(LONG code, LONG value, const char* text) {
  LockMutexObject(countMutex_);
  PostNotification(sink_, code, value, text);
  UnlockMutexObject(countMutex_);
}

bool AutoConfigurationSession::LaunchThread(PKSTART_ROUTINE routine) {
  LockMutexObject(countMutex_);
  // Counted before the thread exists, since the thread may finish and call safeDelete before
  // creation even returns. On failure the count goes from 2 back to 1.
  ++count_;
  UnlockMutexObject(countMutex_);
  HANDLE handle = nullptr;
  if (!NT_SUCCESS(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine, this))) {
    safeDelete();
    return false;
  }
  PVOID thread = nullptr;
  if (NT_SUCCESS(ObReferenceObjectByHandle(handle, 0, *PsThreadType, KernelMode, &thread, nullptr)))
    Register(thread);
  ZwClose(handle);
  return true;
}
