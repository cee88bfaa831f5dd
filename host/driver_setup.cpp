#include "host/driver_setup.h"

#include <cstdio>

#include "control/control_device.h"
#include "core/driver_components.h"
#include "core/driver_entry.h"
#include "net/dns_resolver.h"
#include "net/udp_socket.h"
#include "platform/io/manager.h"
#include "redirector/dce_redirector.h"
#include "serial/serial_device.h"

namespace {

// The COM ports' redirectors: a port session over the connection chain.
class SessionFactory : public RedirectorFactory {
 public:
  UARTClient* createServer(VirtualUART* uart, TimerTable* table) override {
    return dceRedirectorFactory.createServer(uart, table);
  }
  void destroy(UARTClient* redirector) override { delete static_cast<DCERedirector*>(redirector); }
  ConnectionInfo** StatusSlot(UARTClient* redirector) override {
    return static_cast<DCERedirector*>(redirector)->StatusSlot();
  }
};

SessionFactory sessionFactory;
SerialControl noStatusClients;

// The COM port devices are built on their own device base, whose dispatch
// routines differ from the rest of the driver's: they live in a driver
// object of their own, loaded with the driver and unloaded after it.
PDRIVER_OBJECT portsDriver = nullptr;
PDRIVER_UNLOAD driverUnload = nullptr;

NTSTATUS PortsEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  KitDevice::InstallDispatch(driver);
  return STATUS_SUCCESS;
}

// The unit as start-up and unload see it: a device object of the driver
// that owns the COM port device and deletes it with itself.
class SerialUnit : public KDevice {
 public:
  SerialUnit(PDRIVER_OBJECT driver, LONG unit) {
    port_ = new ZVSerialDevice(&noStatusClients, &sessionFactory, unit);
    status_ = port_->ConstructionStatus();
    if (!NT_SUCCESS(status_)) return;
    WCHAR name[32];
    char text[32];
    std::snprintf(text, sizeof text, "CSSerialUnit%d", static_cast<int>(unit));
    size_t i = 0;
    for (; text[i] != 0; ++i) name[i] = static_cast<WCHAR>(text[i]);
    name[i] = 0;
    status_ = CreateDevice(driver, name, nullptr, FILE_DEVICE_SERIAL_PORT, 0, false);
  }
  ~SerialUnit() override { delete port_; }
  NTSTATUS ConstructorStatus() const override { return status_; }

 private:
  ZVSerialDevice* port_ = nullptr;
  NTSTATUS status_ = STATUS_SUCCESS;
};

KDevice* CreateSerialDevice(PDRIVER_OBJECT driver, KDevice*, LONG unit) {
  if (portsDriver == nullptr) return nullptr;
  return new SerialUnit(driver, unit);
}

void UnloadAll(PDRIVER_OBJECT driver) {
  if (driverUnload != nullptr) driverUnload(driver);
  if (portsDriver != nullptr) {
    for (const std::string& line : platform::io::UnloadDriver(portsDriver))
      std::fprintf(stderr, "comstrand-host: %s\n", line.c_str());
  }
  portsDriver = nullptr;
}

void Install() {
  DriverComponents& c = driverComponents;
  c.createControlDevice = &CreateControlDevice;
  c.createSerialDevice = &CreateSerialDevice;
  c.startResolver = [] { return static_cast<ULONG>(dnsResolver.Start(&udpSocketFactory)); };
  c.stopResolver = [] { dnsResolver.Stop(); };
}
}  // namespace

NTSTATUS ComstrandDriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
  Install();
  NTSTATUS status = platform::io::LoadDriver(&PortsEntry, u"CSSerialPorts",
                                             u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\CSSerialPorts",
                                             &portsDriver);
  if (!NT_SUCCESS(status)) {
    portsDriver = nullptr;
    return status;
  }
  status = DriverLoad(driverObject, registryPath);
  if (!NT_SUCCESS(status)) {
    platform::io::UnloadDriver(portsDriver);
    portsDriver = nullptr;
    return status;
  }
  driverUnload = driverObject->DriverUnload;
  driverObject->DriverUnload = &UnloadAll;
  return status;
}
