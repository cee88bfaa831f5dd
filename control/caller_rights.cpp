// The administrator check of control requests: the caller's token, which the
// I/O manager puts on the dispatching thread, decides.
#include "control/caller_rights.h"

#include "core/kernel_utils.h"

bool CallerIsAdministrator(PIRP irp) {
  if (irp != nullptr && irp->RequestorMode == KernelMode) return true;
  return IsCallerAdministrator();
}

NTSTATUS RequireAdministrator(PIRP irp) {
  return CallerIsAdministrator(irp) ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
}
