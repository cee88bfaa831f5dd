// ZwEnumerateKey and ZwEnumerateValueKey.
#include "platform/reg/information.h"
#include "platform/reg/key_object.h"
#include "platform/reg/registry.h"
#include "platform/reg/store.h"

using namespace platform::reg;

NTSTATUS ZwEnumerateKey(HANDLE keyHandle, ULONG index, KEY_INFORMATION_CLASS infoClass, PVOID information,
                        ULONG length, ULONG* resultLength) {
  RequirePassive("ZwEnumerateKey");
  KeyRef ref;
  NTSTATUS status = ref.Acquire(keyHandle, KEY_ENUMERATE_SUB_KEYS);
  if (!NT_SUCCESS(status)) return status;
  Store& store = Store::Instance();
  std::lock_guard<std::mutex> guard(store.lock);
  Key* key = ref.Object()->key.get();
  if (key->deleted) return STATUS_KEY_DELETED;
  if (index >= key->subkeys.size()) return STATUS_NO_MORE_ENTRIES;
  return FillKeyInformation(*key->subkeys[index], infoClass, information, length, resultLength);
}

NTSTATUS ZwEnumerateValueKey(HANDLE keyHandle, ULONG index, KEY_VALUE_INFORMATION_CLASS infoClass,
                             PVOID information, ULONG length, ULONG* resultLength) {
  RequirePassive("ZwEnumerateValueKey");
  KeyRef ref;
  NTSTATUS status = ref.Acquire(keyHandle, KEY_QUERY_VALUE);
  if (!NT_SUCCESS(status)) return status;
  Store& store = Store::Instance();
  std::lock_guard<std::mutex> guard(store.lock);
  Key* key = ref.Object()->key.get();
  if (key->deleted) return STATUS_KEY_DELETED;
  if (index >= key->values.size()) return STATUS_NO_MORE_ENTRIES;
  return FillValueInformation(key->values[index], infoClass, information, length, resultLength);
}
