// Named-handle event objects: an event that a handle names, as user-mode
// tools hand the driver for signalling.
#pragma once

#include "platform/ke/ke.h"
#include "platform/ke/object_attributes.h"

constexpr ACCESS_MASK EVENT_QUERY_STATE = 0x0001;
constexpr ACCESS_MASK EVENT_MODIFY_STATE = 0x0002;

// A new event object and a kernel handle to it.
NTSTATUS ZwCreateEvent(HANDLE* eventHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes,
                       EVENT_TYPE eventType, BOOLEAN initialState);
