#include "control/session_holder.h"

#include <cstring>

#include "control/config_heap.h"
#include "platform/ke/event_object.h"
#include "platform/ke/ob.h"

AutoConfigurationSessionHolder::AutoConfigurationSessionHolder(AutoConfigurationSessionFactory* factory,
                                                               PVOID owner, HANDLE event)
    : owner_(owner) {
  CreateMutexObject(mutex_);
  PVOID object = nullptr;
  if (event != nullptr &&
      NT_SUCCESS(ObReferenceObjectByHandle(event, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &object, nullptr)))
    event_ = static_cast<PKEVENT>(object);
  if (factory != nullptr && mutex_ != nullptr) session_ = factory->create(this);
}

AutoConfigurationSessionHolder::~AutoConfigurationSessionHolder() {
  if (session_ != nullptr) {
    session_->Detach();
    session_->safeDelete();
    session_ = nullptr;
  }
  DestroyMutexObject(mutex_);
  if (event_ != nullptr) ObDereferenceObject(event_);
  event_ = nullptr;
}

void AutoConfigurationSessionHolder::SetUser(const char* user) {
  SIZE_T n = 0;
  while (n + 1 < kUserSize && user[n] != '\0') ++n;
  std::memcpy(user_, user, n);
  user_[n] = '\0';
}

void* AutoConfigurationSessionHolder::operator new(SIZE_T bytes) noexcept { return ConfigHeapAlloc(bytes); }
void AutoConfigurationSessionHolder::operator delete(void* p) noexcept { ConfigHeapFree(p); }

void AutoConfigurationSessionHolder::notify(const Notification* notification) {
  LockMutexObject(mutex_);
  ULONG waiting = (write_ + kSlots - read_) % kSlots;
  ULONG room = notification->code == kSessionEnded ? kCapacity : kOrdinaryCapacity;
  if (waiting < room) {
    // Only the record's defined bytes are kept: the code, the value and the
    // text up to its end; the rest of the slot is zero, as the tool gets it.
    Notification& slot = fifo_[write_];
    std::memset(&slot, 0, sizeof slot);
    slot.code = notification->code;
    slot.value = notification->value;
    SIZE_T n = 0;
    while (n + 1 < sizeof slot.text && notification->text[n] != '\0') ++n;
    std::memcpy(slot.text, notification->text, n);
    write_ = (write_ + 1) % kSlots;
    if (event_ != nullptr) KeSetEvent(event_, 0, FALSE);
  }
  UnlockMutexObject(mutex_);
}

bool AutoConfigurationSessionHolder::GetNotification(Notification* out) {
  LockMutexObject(mutex_);
  bool any = read_ != write_;
  if (any) {
    std::memcpy(out, &fifo_[read_], sizeof(Notification));
    std::memset(&fifo_[read_], 0, sizeof(Notification));
    read_ = (read_ + 1) % kSlots;
  }
  UnlockMutexObject(mutex_);
  return any;
}
