// The driver entry of the session tests: a control device that serves the
// auto-configuration request, with the DNS resolver running, as start-up makes it.
#pragma once

#include "control/control_device.h"
#include "control/session_requests.h"
#include "net/dns_resolver.h"
#include "net/udp_socket.h"
#include "platform/io/manager.h"

namespace sessiontest {

inline KDevice* sessionDevice = nullptr;

inline NTSTATUS SessionDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  KitInstallDispatch(driver);
  driver->DriverUnload = [](PDRIVER_OBJECT) {
    delete sessionDevice;
    sessionDevice = nullptr;
    controlDevice = nullptr;
    dnsResolver->Stop();
  };
  dnsResolver->Start(udpSocketFactory.get());
  auto* device = new ControlDevice(driver, 0);
  SessionRequests* sessions = NewSessionRequests();
  device->Own(sessions);
  device->SetAutoConfigHandler(sessions);
  controlDevice = device;
  sessionDevice = device;
  return device->ConstructionStatus();
}

}  // namespace sessiontest
