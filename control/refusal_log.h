// The event log's line for a control request that was refused for want of
// room (a session, a status client, a trace reader, a handle): the reason
// as one string, with the request's code. Names in the reason (users as
// SIDs) are the host's to render.
#pragma once

#include "platform/io/io.h"

// PASSIVE_LEVEL. `why` is cut at what one entry may carry.
void LogRefusal(PDEVICE_OBJECT device, NTSTATUS status, UCHAR majorFunction, ULONG ioControlCode, const char* why);
