// Who may make a control request. The host's administrators (root and the
// members of its administrator group) alone may change its configuration or
// read what it carries: the port list, stored credentials, trace readers,
// the credential prompter, TLS settings and auto-configuration. Port counts
// and status blocks are open to every caller.
#pragma once

#include "platform/io/io.h"

// PASSIVE_LEVEL, on the thread that dispatches `irp` (before the request is
// pended or handed to a worker): true when the request comes from kernel
// mode or from a caller whose token holds the Administrators group enabled.
bool CallerIsAdministrator(PIRP irp);

// PASSIVE_LEVEL, as above: STATUS_SUCCESS for an administrator's request,
// STATUS_ACCESS_DENIED for anyone else's.
NTSTATUS RequireAdministrator(PIRP irp);
