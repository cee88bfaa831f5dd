#include "host/driver_setup.h"

#include "control/control_device.h"
#include "core/driver_components.h"
#include "core/driver_entry.h"
#include "net/dns_resolver.h"
#include "net/udp_socket.h"

namespace {
void Install() {
  DriverComponents& c = driverComponents;
  c.createControlDevice = &CreateControlDevice;
  c.startResolver = [] { return static_cast<ULONG>(dnsResolver.Start(&udpSocketFactory)); };
  c.stopResolver = [] { dnsResolver.Stop(); };
}
}  // namespace

NTSTATUS ComstrandDriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
  Install();
  return DriverLoad(driverObject, registryPath);
}
