// The registry's in-memory tree.
#include "platform/reg/store.h"

#include <algorithm>
#include <cstring>

#include "platform/ke/ke.h"
#include "platform/ke/rtl.h"

namespace platform::reg {

int CompareNames(std::u16string_view a, std::u16string_view b) {
  SIZE_T n = std::min(a.size(), b.size());
  for (SIZE_T i = 0; i < n; ++i) {
    WCHAR x = RtlUpcaseUnicodeChar(a[i]);
    WCHAR y = RtlUpcaseUnicodeChar(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool SameName(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && CompareNames(a, b) == 0;
}

Store& Store::Instance() {
  // Never destroyed: handles may outlive static destruction order.
  static Store* store = new Store;
  return *store;
}

Store::Store() : root_(std::make_shared<Key>()) {
  root_->name = u"Registry";
  root_->fixed = true;
  machine_ = AddSubkey(root_.get(), u"Machine", false);
  machine_->fixed = true;
  AddSubkey(root_.get(), u"User", false)->fixed = true;
}

void Store::Touch(Key* key) {
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  key->lastWriteTime = now.QuadPart;
}

std::shared_ptr<Key> Store::FindSubkey(Key* parent, std::u16string_view name) {
  auto it = std::lower_bound(parent->subkeys.begin(), parent->subkeys.end(), name,
                             [](const std::shared_ptr<Key>& k, std::u16string_view n) {
                               return CompareNames(k->name, n) < 0;
                             });
  if (it != parent->subkeys.end() && SameName((*it)->name, name)) return *it;
  return nullptr;
}

std::shared_ptr<Key> Store::AddSubkey(Key* parent, std::u16string_view name, bool isVolatile) {
  auto key = std::make_shared<Key>();
  key->name = std::u16string(name);
  key->parent = parent;
  key->isVolatile = isVolatile;
  Touch(key.get());
  auto it = std::lower_bound(parent->subkeys.begin(), parent->subkeys.end(), name,
                             [](const std::shared_ptr<Key>& k, std::u16string_view n) {
                               return CompareNames(k->name, n) < 0;
                             });
  parent->subkeys.insert(it, key);
  Touch(parent);
  return key;
}

void Store::RemoveKey(Key* key) {
  Key* parent = key->parent;
  if (parent) {
    auto& subs = parent->subkeys;
    subs.erase(std::remove_if(subs.begin(), subs.end(), [key](const auto& k) { return k.get() == key; }),
               subs.end());
    Touch(parent);
  }
  key->parent = nullptr;
  key->deleted = true;
}

Value* Store::FindValue(Key* key, std::u16string_view name) {
  for (Value& v : key->values)
    if (SameName(v.name, name)) return &v;
  return nullptr;
}

void Store::SetValue(Key* key, std::u16string_view name, ULONG type, const UCHAR* data, SIZE_T size) {
  Value* v = FindValue(key, name);
  if (!v) {
    key->values.push_back(Value{std::u16string(name), type, {}});
    v = &key->values.back();
  }
  v->type = type;
  v->data.assign(data, data + size);
  Touch(key);
}

bool Store::DeleteValue(Key* key, std::u16string_view name) {
  auto& vals = key->values;
  for (auto it = vals.begin(); it != vals.end(); ++it) {
    if (SameName(it->name, name)) {
      vals.erase(it);
      Touch(key);
      return true;
    }
  }
  return false;
}

void Store::MarkDeleted(Key* key) {
  for (auto& sub : key->subkeys) MarkDeleted(sub.get());
  key->subkeys.clear();
  key->values.clear();
  key->parent = nullptr;
  key->deleted = true;
}

void Store::ClearMachine() {
  for (auto& sub : machine_->subkeys) MarkDeleted(sub.get());
  machine_->subkeys.clear();
  machine_->values.clear();
  Touch(machine_.get());
}

void Store::NoteChange() {
  std::function<void(ULONGLONG)> callback;
  ULONGLONG count;
  {
    std::lock_guard<std::mutex> guard(callbackLock_);
    count = ++changes_;
    callback = callback_;
  }
  if (callback) callback(count);
}

ULONGLONG Store::ChangeCount() {
  std::lock_guard<std::mutex> guard(callbackLock_);
  return changes_;
}

void Store::SetChangeCallback(std::function<void(ULONGLONG)> callback) {
  std::lock_guard<std::mutex> guard(callbackLock_);
  callback_ = std::move(callback);
}

}  // namespace platform::reg
