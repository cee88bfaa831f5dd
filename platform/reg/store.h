// The registry's in-memory tree, shared by the Zw routines and the host's
// load and save. One lock guards the whole tree; nodes are reference-counted
// so that an open handle keeps a deleted key's node alive.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ke/ntdef.h"

namespace platform::reg {

struct Value {
  std::u16string name;  // empty: the key's default value
  ULONG type = 0;
  std::vector<UCHAR> data;
};

struct Key {
  std::u16string name;
  Key* parent = nullptr;  // null for the root and for a deleted key
  std::vector<std::shared_ptr<Key>> subkeys;  // ordered by upper-cased name
  std::vector<Value> values;                  // in the order first set
  LONGLONG lastWriteTime = 0;
  bool deleted = false;
  bool isVolatile = false;
  bool fixed = false;  // \Registry and its roots: cannot be deleted or added to directly
};

// Case-insensitive comparison of names, as the registry orders them.
int CompareNames(std::u16string_view a, std::u16string_view b);
bool SameName(std::u16string_view a, std::u16string_view b);

class Store {
 public:
  static Store& Instance();

  // Guards every node of the tree.
  std::mutex lock;

  Key* Root() { return root_.get(); }      // \Registry
  std::shared_ptr<Key> RootRef() { return root_; }
  Key* Machine() { return machine_.get(); }  // \Registry\Machine

  // Under the lock.
  std::shared_ptr<Key> FindSubkey(Key* parent, std::u16string_view name);
  std::shared_ptr<Key> AddSubkey(Key* parent, std::u16string_view name, bool isVolatile);
  void RemoveKey(Key* key);  // the key must have no subkeys
  Value* FindValue(Key* key, std::u16string_view name);
  void SetValue(Key* key, std::u16string_view name, ULONG type, const UCHAR* data, SIZE_T size);
  bool DeleteValue(Key* key, std::u16string_view name);
  // Drops everything below \Registry\Machine.
  void ClearMachine();
  void Touch(Key* key);

  // Counts a change made by a driver; call without the lock held. Runs the
  // host's callback.
  void NoteChange();
  ULONGLONG ChangeCount();
  void SetChangeCallback(std::function<void(ULONGLONG)> callback);

 private:
  Store();
  static void MarkDeleted(Key* key);

  std::shared_ptr<Key> root_;
  std::shared_ptr<Key> machine_;
  std::mutex callbackLock_;
  std::function<void(ULONGLONG)> callback_;
  ULONGLONG changes_ = 0;
};

}  // namespace platform::reg
