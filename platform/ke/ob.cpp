// Reference-counted objects, the body registry and the kernel handle table.
#include <atomic>
#include <mutex>
#include <unordered_map>

#include "platform/ke/ob.h"

namespace {

OBJECT_TYPE gThreadType{"Thread"};
OBJECT_TYPE gEventType{"Event"};
OBJECT_TYPE gFileType{"File"};
OBJECT_TYPE gKeyType{"Key"};
OBJECT_TYPE gTokenType{"Token"};
POBJECT_TYPE gThreadTypePtr = &gThreadType;
POBJECT_TYPE gEventTypePtr = &gEventType;
POBJECT_TYPE gFileTypePtr = &gFileType;
POBJECT_TYPE gKeyTypePtr = &gKeyType;
POBJECT_TYPE gTokenTypePtr = &gTokenType;

struct Tables {
  std::mutex lock;
  std::unordered_map<void*, ObObject*> bodies;
  std::unordered_map<ULONG_PTR, ObObject*> handles;
  ULONG_PTR next = 0x1000;
};

Tables& T() {
  static Tables* t = new Tables;
  return *t;
}

}  // namespace

POBJECT_TYPE* PsThreadType = &gThreadTypePtr;
POBJECT_TYPE* ExEventObjectType = &gEventTypePtr;
POBJECT_TYPE* IoFileObjectType = &gFileTypePtr;
POBJECT_TYPE* CmKeyObjectType = &gKeyTypePtr;
POBJECT_TYPE* SeTokenObjectType = &gTokenTypePtr;

ObObject::ObObject(POBJECT_TYPE type, void* body) : type_(type), body_(body) {
  if (!body_) return;
  std::lock_guard<std::mutex> lock(T().lock);
  T().bodies[body_] = this;
}

ObObject::~ObObject() {
  if (!body_) return;
  std::lock_guard<std::mutex> lock(T().lock);
  auto it = T().bodies.find(body_);
  if (it != T().bodies.end() && it->second == this) T().bodies.erase(it);
}

void ObObject::Dereference() {
  long left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  if (left < 0) PlatformBugCheck("object %p dereferenced below zero", static_cast<void*>(this));
}

HANDLE ObInsertHandle(ObObject* object) {
  object->Reference();
  object->handles.fetch_add(1);
  std::lock_guard<std::mutex> lock(T().lock);
  ULONG_PTR value = T().next;
  T().next += 4;
  T().handles[value] = object;
  return reinterpret_cast<HANDLE>(value);
}

ObObject* ObLookupHandle(HANDLE handle, POBJECT_TYPE type) {
  std::lock_guard<std::mutex> lock(T().lock);
  auto it = T().handles.find(reinterpret_cast<ULONG_PTR>(handle));
  if (it == T().handles.end()) return nullptr;
  if (type && it->second->Type() != type) return nullptr;
  it->second->Reference();
  return it->second;
}

ObObject* ObFromBody(PVOID body) {
  std::lock_guard<std::mutex> lock(T().lock);
  auto it = T().bodies.find(body);
  return it == T().bodies.end() ? nullptr : it->second;
}

namespace {
std::atomic<platform::ob::UserHandleCheck> gUserHandleCheck{nullptr};
}
void platform::ob::SetUserHandleCheck(UserHandleCheck check) { gUserHandleCheck.store(check); }

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK, POBJECT_TYPE type, KPROCESSOR_MODE mode, PVOID* object,
                                   OBJECT_HANDLE_INFORMATION* info) {
  if (mode == UserMode) {
    platform::ob::UserHandleCheck check = gUserHandleCheck.load();
    if (check && !check(handle)) return STATUS_INVALID_HANDLE;
  }
  std::lock_guard<std::mutex> lock(T().lock);
  auto it = T().handles.find(reinterpret_cast<ULONG_PTR>(handle));
  if (it == T().handles.end()) return STATUS_INVALID_HANDLE;
  if (type && it->second->Type() != type) return STATUS_OBJECT_TYPE_MISMATCH;
  it->second->Reference();
  *object = it->second->Body();
  if (info) {
    info->HandleAttributes = 0;
    info->GrantedAccess = 0x001FFFFF;
  }
  return STATUS_SUCCESS;
}

void ObReferenceObject(PVOID body) {
  ObObject* o = ObFromBody(body);
  if (!o) PlatformBugCheck("ObReferenceObject on %p, which is no object", body);
  o->Reference();
}

void ObDereferenceObject(PVOID body) {
  ObObject* o = ObFromBody(body);
  if (!o) PlatformBugCheck("ObDereferenceObject on %p, which is no object", body);
  o->Dereference();
}

NTSTATUS ZwClose(HANDLE handle) {
  ObObject* o;
  {
    std::lock_guard<std::mutex> lock(T().lock);
    auto it = T().handles.find(reinterpret_cast<ULONG_PTR>(handle));
    if (it == T().handles.end()) return STATUS_INVALID_HANDLE;
    o = it->second;
    T().handles.erase(it);
  }
  if (o->handles.fetch_sub(1) == 1) o->OnLastHandleClosed();
  o->Dereference();
  return STATUS_SUCCESS;
}

namespace platform::ob {
SIZE_T OpenHandleCount() {
  std::lock_guard<std::mutex> lock(T().lock);
  return T().handles.size();
}
}  // namespace platform::ob
