// ZwCreateKey, ZwOpenKey and ZwDeleteKey: resolving key paths and handing
// out key handles.
#include <cstring>
#include <vector>

#include "platform/ke/ke.h"
#include "platform/ke/ob.h"
#include "platform/reg/key_object.h"
#include "platform/reg/registry.h"
#include "platform/reg/store.h"

namespace platform::reg {

void RequirePassive(const char* routine) {
  KIRQL irql = KeGetCurrentIrql();
  if (irql != PASSIVE_LEVEL) PlatformBugCheck("%s called at IRQL %u; the registry needs PASSIVE_LEVEL", routine, irql);
}

ACCESS_MASK MapKeyAccess(ACCESS_MASK desired) {
  constexpr ACCESS_MASK kGenericRead = 0x80000000, kGenericWrite = 0x40000000, kGenericExecute = 0x20000000,
                        kGenericAll = 0x10000000, kMaximumAllowed = 0x02000000;
  ACCESS_MASK granted = desired & ~(kGenericRead | kGenericWrite | kGenericExecute | kGenericAll | kMaximumAllowed);
  if (desired & kGenericRead) granted |= KEY_READ;
  if (desired & kGenericWrite) granted |= KEY_WRITE;
  if (desired & kGenericExecute) granted |= KEY_EXECUTE;
  if (desired & (kGenericAll | kMaximumAllowed)) granted |= KEY_ALL_ACCESS;
  return granted;
}

NTSTATUS KeyRef::Acquire(HANDLE handle, ACCESS_MASK needed) {
  PVOID body = nullptr;
  NTSTATUS status = ObReferenceObjectByHandle(handle, needed, *CmKeyObjectType, KernelMode, &body, nullptr);
  if (!NT_SUCCESS(status)) return status;
  object_ = static_cast<KeyObject*>(body);
  if ((object_->access & needed) != needed) return STATUS_ACCESS_DENIED;
  return STATUS_SUCCESS;
}

KeyRef::~KeyRef() {
  if (object_) object_->Dereference();
}

namespace {

// A path split into its components; views into the caller's name buffer.
struct ParsedPath {
  std::shared_ptr<Key> start;
  std::vector<std::u16string_view> parts;
};

// Called with the store locked; `root` keeps a relative open's root alive.
NTSTATUS ParsePath(POBJECT_ATTRIBUTES attributes, KeyRef& root, ParsedPath& out) {
  if (!attributes) return STATUS_INVALID_PARAMETER;
  std::u16string_view name;
  if (attributes->ObjectName && attributes->ObjectName->Buffer)
    name = std::u16string_view(attributes->ObjectName->Buffer, attributes->ObjectName->Length / sizeof(WCHAR));
  Store& store = Store::Instance();
  if (attributes->RootDirectory) {
    if (!name.empty() && name.front() == u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    if (root.Object() == nullptr) return STATUS_INVALID_HANDLE;
    out.start = root.Object()->key;
    if (out.start->deleted) return STATUS_KEY_DELETED;
  } else {
    if (name.empty() || name.front() != u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    name.remove_prefix(1);
    SIZE_T cut = name.find(u'\\');
    std::u16string_view first = name.substr(0, cut);
    if (first.empty()) return STATUS_OBJECT_NAME_INVALID;
    if (!SameName(first, store.Root()->name)) return STATUS_OBJECT_NAME_NOT_FOUND;
    out.start = store.RootRef();
    name = cut == std::u16string_view::npos ? std::u16string_view() : name.substr(cut + 1);
    if (cut != std::u16string_view::npos && name.empty()) return STATUS_OBJECT_NAME_INVALID;
  }
  while (!name.empty()) {
    SIZE_T cut = name.find(u'\\');
    std::u16string_view part = name.substr(0, cut);
    if (part.empty()) return STATUS_OBJECT_NAME_INVALID;
    out.parts.push_back(part);
    if (cut == std::u16string_view::npos) break;
    name.remove_prefix(cut + 1);
    if (name.empty()) return STATUS_OBJECT_NAME_INVALID;
  }
  return STATUS_SUCCESS;
}

// Walks parts [0, count) from start; the store is locked.
std::shared_ptr<Key> Walk(std::shared_ptr<Key> at, const std::vector<std::u16string_view>& parts, SIZE_T count) {
  Store& store = Store::Instance();
  for (SIZE_T i = 0; i < count && at; ++i) at = store.FindSubkey(at.get(), parts[i]);
  return at;
}

NTSTATUS InsertKeyHandle(HANDLE* keyHandle, std::shared_ptr<Key> key, ACCESS_MASK access) {
  auto* object = new KeyObject(std::move(key), MapKeyAccess(access));
  *keyHandle = ObInsertHandle(object);
  object->Dereference();  // the handle holds the object now
  return STATUS_SUCCESS;
}

}  // namespace
}  // namespace platform::reg

using namespace platform::reg;

NTSTATUS ZwCreateKey(HANDLE* keyHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes,
                     ULONG titleIndex, PUNICODE_STRING keyClass, ULONG createOptions, ULONG* disposition) {
  RequirePassive("ZwCreateKey");
  if (!keyHandle) return STATUS_INVALID_PARAMETER;
  KeyRef root;
  if (objectAttributes && objectAttributes->RootDirectory) {
    NTSTATUS status = root.Acquire(objectAttributes->RootDirectory, 0);
    if (!NT_SUCCESS(status)) return status;
  }
  Store& store = Store::Instance();
  std::shared_ptr<Key> key;
  bool created = false;
  {
    std::lock_guard<std::mutex> guard(store.lock);
    ParsedPath path;
    NTSTATUS status = ParsePath(objectAttributes, root, path);
    if (!NT_SUCCESS(status)) return status;
    if (path.parts.empty()) {
      key = path.start;
    } else {
      std::shared_ptr<Key> parent = Walk(path.start, path.parts, path.parts.size() - 1);
      if (!parent) return STATUS_OBJECT_NAME_NOT_FOUND;
      key = store.FindSubkey(parent.get(), path.parts.back());
      if (!key) {
        if (parent.get() == store.Root()) return STATUS_ACCESS_DENIED;
        bool isVolatile = (createOptions & REG_OPTION_VOLATILE) != 0;
        if (parent->isVolatile && !isVolatile) return STATUS_CHILD_MUST_BE_VOLATILE;
        key = store.AddSubkey(parent.get(), path.parts.back(), isVolatile);
        created = true;
      }
    }
  }
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  if (created) store.NoteChange();
  return InsertKeyHandle(keyHandle, std::move(key), desiredAccess);
}

NTSTATUS ZwOpenKey(HANDLE* keyHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes) {
  RequirePassive("ZwOpenKey");
  if (!keyHandle) return STATUS_INVALID_PARAMETER;
  KeyRef root;
  if (objectAttributes && objectAttributes->RootDirectory) {
    NTSTATUS status = root.Acquire(objectAttributes->RootDirectory, 0);
    if (!NT_SUCCESS(status)) return status;
  }
  Store& store = Store::Instance();
  std::shared_ptr<Key> key;
  {
    std::lock_guard<std::mutex> guard(store.lock);
    ParsedPath path;
    NTSTATUS status = ParsePath(objectAttributes, root, path);
    if (!NT_SUCCESS(status)) return status;
    key = Walk(path.start, path.parts, path.parts.size());
    if (!key) return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  return InsertKeyHandle(keyHandle, std::move(key), desiredAccess);
}

NTSTATUS ZwDeleteKey(HANDLE keyHandle) {
  RequirePassive("ZwDeleteKey");
  constexpr ACCESS_MASK kDelete = 0x00010000;
  KeyRef ref;
  NTSTATUS status = ref.Acquire(keyHandle, kDelete);
  if (!NT_SUCCESS(status)) return status;
  Store& store = Store::Instance();
  {
    std::lock_guard<std::mutex> guard(store.lock);
    Key* key = ref.Object()->key.get();
    if (key->deleted) return STATUS_KEY_DELETED;
    if (key->fixed) return STATUS_ACCESS_DENIED;
    if (!key->subkeys.empty()) return STATUS_CANNOT_DELETE;
    store.RemoveKey(key);
  }
  store.NoteChange();
  return STATUS_SUCCESS;
}
