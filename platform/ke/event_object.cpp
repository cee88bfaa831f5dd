#include "platform/ke/event_object.h"

#include <new>

#include "platform/ke/ob.h"

namespace {
class EventObjectBody : public ObObject {
 public:
  EventObjectBody(EVENT_TYPE type, BOOLEAN state) : ObObject(*ExEventObjectType, &event_) {
    KeInitializeEvent(&event_, type, state);
  }

 private:
  KEVENT event_;
};
}  // namespace

NTSTATUS ZwCreateEvent(HANDLE* eventHandle, ACCESS_MASK, POBJECT_ATTRIBUTES, EVENT_TYPE eventType,
                       BOOLEAN initialState) {
  auto* object = new (std::nothrow) EventObjectBody(eventType, initialState);
  if (!object) return STATUS_INSUFFICIENT_RESOURCES;
  *eventHandle = ObInsertHandle(object);
  object->Dereference();  // the handle holds it now
  return STATUS_SUCCESS;
}
