#include "core/sync.h"

#include <new>

#include "core/global_heaps.h"

SpinLock::SpinLock() : lock_(&own_), own_(0), savedIrql_(PASSIVE_LEVEL) { KeInitializeSpinLock(&own_); }

void SpinLock::Lock() {
  KIRQL old = KeAcquireSpinLockRaiseToDpc(lock_);
  savedIrql_ = old;
}

void SpinLock::Unlock() {
  if (savedIrql_ == DISPATCH_LEVEL) {
    KeReleaseSpinLockFromDpcLevel(lock_);
  } else {
    KeReleaseSpinLock(lock_, savedIrql_);
  }
}

void SpinLock::Reset() {
  lock_ = &own_;
  KeInitializeSpinLock(&own_);
}

KIRQL SpinLockRef::Acquire(bool atDpcLevel) {
  if (atDpcLevel) {
    KeAcquireSpinLockAtDpcLevel(lock);
    return DISPATCH_LEVEL;
  }
  return KeAcquireSpinLockRaiseToDpc(lock);
}

namespace {

struct MutexObject {
  KMUTEX mutex;
};

}  // namespace

void CreateMutexObject(MutexHolder& holder) {
  holder = nullptr;
  if (critHeap == nullptr) return;
  void* memory = critHeap->Allocate(sizeof(MutexObject));
  if (memory == nullptr) return;
  auto* object = new (memory) MutexObject;
  KeInitializeMutex(&object->mutex, 0);
  holder = &object->mutex;
}

void DestroyMutexObject(MutexHolder& holder) {
  if (holder == nullptr) return;
  auto* object = reinterpret_cast<MutexObject*>(holder);
  object->~MutexObject();
  if (critHeap != nullptr) critHeap->Free(object);
  holder = nullptr;
}

NTSTATUS LockMutexObject(MutexHolder holder) {
  if (holder == nullptr) return STATUS_SUCCESS;
  return KeWaitForSingleObject(holder, Executive, KernelMode, TRUE, nullptr);
}

void UnlockMutexObject(MutexHolder holder) {
  if (holder != nullptr) KeReleaseMutex(holder, FALSE);
}

EventObject::EventObject() { KeInitializeEvent(&event_, SynchronizationEvent, FALSE); }

EventObject::~EventObject() = default;

void EventObject::Set() { KeSetEvent(&event_, 0, FALSE); }

void EventObject::Clear() { KeClearEvent(&event_); }

int WaitForEvent(EventObject& event, ULONG timeoutMs) {
  LARGE_INTEGER timeout;
  timeout.QuadPart = -static_cast<LONGLONG>(static_cast<ULONGLONG>(timeoutMs) * 10000ULL);
  NTSTATUS status = KeWaitForSingleObject(event.Event(), Executive, KernelMode, TRUE, &timeout);
  if (status == STATUS_SUCCESS) return 1;
  if (status == STATUS_TIMEOUT) return 0;
  return 2;
}
