// The event log's line for a control request that was refused for want of
// room (a session, a status client, a trace reader, a handle): the reason
// as one string, with the request's code. Names in the reason (users as
// SIDs) are the host's to render. A user can make refusals come again and
// again: the host's log collapses them by the user and the request.
#pragma once

#include "platform/io/io.h"

// The unique error value that marks a refusal's entry.
constexpr ULONG kRefusalUniqueValue = 0x52;

// PASSIVE_LEVEL. `why` is cut at what one entry may carry; the first user
// it names (by SID) is the one whose request was refused.
void LogRefusal(PDEVICE_OBJECT device, NTSTATUS status, UCHAR majorFunction, ULONG ioControlCode, const char* why);
