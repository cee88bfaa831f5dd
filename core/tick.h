// The millisecond clock behind every deadline: an unsigned 32-bit count of
// milliseconds since its first reading, which wraps after about 49.7 days.
// Deadlines are compared wrap-safely (see TimerSlot).
#pragma once

#include "platform/ke/ntdef.h"

// 0 on the first call, counting up from there. Any thread, any IRQL.
ULONG GetTickMs();
