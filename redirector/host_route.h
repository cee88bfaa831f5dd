// Host routes to the servers of the port sessions: a connection asks for one
// when it is set up and gives it back when it ends. The requests are worked
// off by the route updater's thread.
#pragma once

#include "platform/ke/ntdef.h"

// address: IPv4 in host byte order. PASSIVE_LEVEL.
void RequestHostRoute(ULONG address, bool add);
