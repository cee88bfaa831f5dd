// ZwQueryValueKey, ZwSetValueKey and ZwDeleteValueKey.
#include "platform/reg/information.h"
#include "platform/reg/key_object.h"
#include "platform/reg/registry.h"
#include "platform/reg/store.h"

using namespace platform::reg;

namespace {

std::u16string_view ValueName(PUNICODE_STRING name) {
  if (!name || !name->Buffer) return {};
  return std::u16string_view(name->Buffer, name->Length / sizeof(WCHAR));
}

}  // namespace

NTSTATUS ZwQueryValueKey(HANDLE keyHandle, PUNICODE_STRING valueName, KEY_VALUE_INFORMATION_CLASS infoClass,
                         PVOID information, ULONG length, ULONG* resultLength) {
  RequirePassive("ZwQueryValueKey");
  KeyRef ref;
  NTSTATUS status = ref.Acquire(keyHandle, KEY_QUERY_VALUE);
  if (!NT_SUCCESS(status)) return status;
  Store& store = Store::Instance();
  std::lock_guard<std::mutex> guard(store.lock);
  Key* key = ref.Object()->key.get();
  if (key->deleted) return STATUS_KEY_DELETED;
  const Value* value = store.FindValue(key, ValueName(valueName));
  if (!value) return STATUS_OBJECT_NAME_NOT_FOUND;
  return FillValueInformation(*value, infoClass, information, length, resultLength);
}

NTSTATUS ZwSetValueKey(HANDLE keyHandle, PUNICODE_STRING valueName, ULONG titleIndex, ULONG type, PVOID data,
                       ULONG dataSize) {
  RequirePassive("ZwSetValueKey");
  if (!data && dataSize) return STATUS_INVALID_PARAMETER;
  KeyRef ref;
  NTSTATUS status = ref.Acquire(keyHandle, KEY_SET_VALUE);
  if (!NT_SUCCESS(status)) return status;
  Store& store = Store::Instance();
  {
    std::lock_guard<std::mutex> guard(store.lock);
    Key* key = ref.Object()->key.get();
    if (key->deleted) return STATUS_KEY_DELETED;
    store.SetValue(key, ValueName(valueName), type, static_cast<const UCHAR*>(data), dataSize);
  }
  store.NoteChange();
  return STATUS_SUCCESS;
}

NTSTATUS ZwDeleteValueKey(HANDLE keyHandle, PUNICODE_STRING valueName) {
  RequirePassive("ZwDeleteValueKey");
  KeyRef ref;
  NTSTATUS status = ref.Acquire(keyHandle, KEY_SET_VALUE);
  if (!NT_SUCCESS(status)) return status;
  Store& store = Store::Instance();
  {
    std::lock_guard<std::mutex> guard(store.lock);
    Key* key = ref.Object()->key.get();
    if (key->deleted) return STATUS_KEY_DELETED;
    if (!store.DeleteValue(key, ValueName(valueName))) return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  store.NoteChange();
  return STATUS_SUCCESS;
}
