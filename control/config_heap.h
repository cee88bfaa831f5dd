// The "CONFIG" heap's helpers: the session holders, the sessions and the
// texts they keep (dial strings, host names) live there. Each does nothing
// (or yields null) when the heap does not exist.
#pragma once

#include "platform/ke/ntdef.h"

PVOID ConfigHeapAlloc(SIZE_T size);
void ConfigHeapFree(PVOID p);
// A copy of the NUL-terminated text in the heap; null without memory.
char* ConfigHeapStrDup(const char* text);
