// Filling the caller's buffer with a value or key record by the buffer rules
// of the query and enumeration routines (platform/reg/registry.h).
#pragma once

#include "platform/reg/registry.h"
#include "platform/reg/store.h"

namespace platform::reg {

NTSTATUS FillValueInformation(const Value& value, KEY_VALUE_INFORMATION_CLASS infoClass, PVOID information,
                              ULONG length, ULONG* resultLength);
NTSTATUS FillKeyInformation(const Key& key, KEY_INFORMATION_CLASS infoClass, PVOID information, ULONG length,
                            ULONG* resultLength);

}  // namespace platform::reg
