#include "host/driver_setup.h"

#include "chain/entropy.h"
#include "chain/ssl_library.h"
#include "control/control_device.h"
#include "control/port_list_update.h"
#include "core/driver_components.h"
#include "core/driver_entry.h"
#include "net/dns_resolver.h"
#include "net/udp_socket.h"
#include "redirector/dce_redirector.h"
#include "serial/serial_device.h"

namespace {

// The COM ports' redirectors: a port session over the connection chain.
class SessionFactory : public RedirectorFactory {
 public:
  UARTClient* createServer(VirtualUART* uart, TimerTable* table) override {
    return dceRedirectorFactory->createServer(uart, table);
  }
  void destroy(UARTClient* redirector) override { delete static_cast<DCERedirector*>(redirector); }
  void PortRemoved(UARTClient* redirector) override { static_cast<DCERedirector*>(redirector)->PortRemoved(); }
  ConnectionInfo** StatusSlot(UARTClient* redirector) override {
    return static_cast<DCERedirector*>(redirector)->StatusSlot();
  }
};

SessionFactory sessionFactory;
SerialControl noControlDevice;

// serialDeviceFactory: the COM port of the unit, reporting to the control
// device's status clients and credential broker.
KDevice* CreateSerialDevice(PDRIVER_OBJECT driver, KDevice*, LONG unit) {
  KitDevice::InstallDispatch(driver);
  SerialControl* control = controlDevice ? static_cast<SerialControl*>(controlDevice) : &noControlDevice;
  return new ZVSerialDevice(control, &sessionFactory, unit);
}

void Install() {
  DriverComponents& c = driverComponents;
  c.createControlDevice = &CreateControlDevice;
  c.createSerialDevice = &CreateSerialDevice;
  c.rebuildStatusTables = [](const UCHAR* unitMap) { return PortListUpdate::RebuildStatusTables(unitMap) >= 0; };
  c.initializeSsl = &InitSSLLibrary;
  c.createEntropy = []() -> void* { return new KEntropy; };
  c.startEntropy = [](void* g) { return static_cast<KEntropy*>(g)->Start(); };
  c.stopEntropy = [](void* g) { static_cast<KEntropy*>(g)->Stop(); };
  c.deleteEntropy = [](void* g) { delete static_cast<KEntropy*>(g); };
  c.startResolver = [] { return static_cast<ULONG>(dnsResolver->Start(udpSocketFactory.get())); };
  c.stopResolver = [] { dnsResolver->Stop(); };
}
}  // namespace

NTSTATUS ComstrandDriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
  Install();
  portListServiceKey.assign(reinterpret_cast<const char16_t*>(registryPath->Buffer),
                            registryPath->Length / sizeof(WCHAR));
  return DriverLoad(driverObject, registryPath);
}
