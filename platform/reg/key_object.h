// The object behind a key handle: the key's node and the access granted when
// the handle was opened.
#pragma once

#include <memory>

#include "platform/ke/ob.h"
#include "platform/reg/store.h"

namespace platform::reg {

class KeyObject : public ObObject {
 public:
  KeyObject(std::shared_ptr<Key> node, ACCESS_MASK granted)
      : ObObject(*CmKeyObjectType, this), key(std::move(node)), access(granted) {}

  const std::shared_ptr<Key> key;
  const ACCESS_MASK access;
};

// A referenced key object for the length of one call.
class KeyRef {
 public:
  KeyRef() = default;
  ~KeyRef();
  KeyRef(const KeyRef&) = delete;
  KeyRef& operator=(const KeyRef&) = delete;

  // STATUS_INVALID_HANDLE, STATUS_OBJECT_TYPE_MISMATCH, or
  // STATUS_ACCESS_DENIED when the handle lacks a needed right.
  NTSTATUS Acquire(HANDLE handle, ACCESS_MASK needed);
  KeyObject* Object() const { return object_; }

 private:
  KeyObject* object_ = nullptr;
};

// Stops the process when a registry routine is called above PASSIVE_LEVEL.
void RequirePassive(const char* routine);
// Generic rights turned into key rights.
ACCESS_MASK MapKeyAccess(ACCESS_MASK desired);

}  // namespace platform::reg
