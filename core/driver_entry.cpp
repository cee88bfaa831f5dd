// The driver's entry point. Start-up creates nothing yet; the unload routine
// is in place so that the host can unload the driver.
#include "core/driver_entry.h"

namespace {
void SerialDriverUnload(PDRIVER_OBJECT driverObject) { (void)driverObject; }
}  // namespace

NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
  (void)registryPath;
  driverObject->DriverUnload = &SerialDriverUnload;
  return STATUS_SUCCESS;
}
