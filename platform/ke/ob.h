// The object manager stand-in: reference-counted kernel objects and the
// kernel handle table through which Zw routines name them.
#pragma once

#include <atomic>

#include "platform/ke/ke.h"

struct OBJECT_TYPE {
  const char* Name;
};
using POBJECT_TYPE = OBJECT_TYPE*;

// Object types, as the kernel exports them (pointers to the type pointer).
extern POBJECT_TYPE* PsThreadType;
extern POBJECT_TYPE* ExEventObjectType;
extern POBJECT_TYPE* IoFileObjectType;
extern POBJECT_TYPE* CmKeyObjectType;
extern POBJECT_TYPE* SeTokenObjectType;

// Base of every object that handles can name. Drivers see the object's body
// (a PKTHREAD, a PFILE_OBJECT, a PKEVENT); the body is registered here so
// that ObReferenceObject(body) finds its object. A dispatcher object's body
// begins with its DISPATCHER_HEADER, so waits work on it.
class ObObject {
 public:
  ObObject(POBJECT_TYPE type, void* body);
  virtual ~ObObject();
  ObObject(const ObObject&) = delete;
  ObObject& operator=(const ObObject&) = delete;

  POBJECT_TYPE Type() const { return type_; }
  void* Body() const { return body_; }
  void Reference() { refs_.fetch_add(1, std::memory_order_relaxed); }
  // Deletes the object when the last reference goes.
  void Dereference();
  // Called once when the last handle to the object is closed.
  virtual void OnLastHandleClosed() {}

  std::atomic<long> handles{0};

 private:
  POBJECT_TYPE type_;
  void* body_;
  std::atomic<long> refs_{1};
};

// A new handle for the object; takes one reference of its own.
HANDLE ObInsertHandle(ObObject* object);
// The object a handle names, referenced, or null (wrong type: null).
ObObject* ObLookupHandle(HANDLE handle, POBJECT_TYPE type);
// The object registered for a body pointer, or null.
ObObject* ObFromBody(PVOID body);

struct OBJECT_HANDLE_INFORMATION {
  ULONG HandleAttributes;
  ACCESS_MASK GrantedAccess;
};
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK access, POBJECT_TYPE type, KPROCESSOR_MODE mode,
                                   PVOID* object, OBJECT_HANDLE_INFORMATION* info);
void ObReferenceObject(PVOID object);
void ObDereferenceObject(PVOID object);
NTSTATUS ZwClose(HANDLE handle);

namespace platform::ob {
// Open handles in the kernel table, for leak checks.
SIZE_T OpenHandleCount();
// Whether a handle that a user-mode caller passed belongs to the process the
// current thread acts for; ObReferenceObjectByHandle with UserMode refuses
// other handles (STATUS_INVALID_HANDLE). The I/O manager installs it.
using UserHandleCheck = bool (*)(HANDLE handle);
void SetUserHandleCheck(UserHandleCheck check);
}  // namespace platform::ob
