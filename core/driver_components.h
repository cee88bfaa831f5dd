// The components that the driver's start-up builds and tears down through
// the global factories: the control device, one serial device per unit, the
// status tables' rebuild, the TLS library, the entropy gatherer and the DNS
// resolver. Each subsystem installs its part; a part left null counts as a
// component that this build does not have (and start-up says so where the
// component's absence is a failure).
#pragma once

#include "platform/kit/kdevice.h"

// What start-up asks of the control device.
class ControlDeviceApi {
 public:
  virtual ~ControlDeviceApi() = default;
  virtual bool TracksConfiguredUnits() const = 0;
  virtual NTSTATUS MarkUnitConfigured(LONG unit) = 0;
  virtual const UCHAR* ConfiguredUnits() = 0;  // 4096 bytes
};

struct DriverComponents {
  // controlDeviceFactory: the control device for the unit, or null.
  KDevice* (*createControlDevice)(PDRIVER_OBJECT driver, LONG unit) = nullptr;
  // serialDeviceFactory: the serial device of the unit, or null.
  KDevice* (*createSerialDevice)(PDRIVER_OBJECT driver, KDevice* control, LONG unit) = nullptr;
  // PortListUpdate::RebuildStatusTables.
  bool (*rebuildStatusTables)(const UCHAR* unitMap) = nullptr;
  // InitSSLLibrary.
  bool (*initializeSsl)() = nullptr;
  // KEntropy: made, started, stopped and deleted.
  void* (*createEntropy)() = nullptr;
  bool (*startEntropy)(void* gatherer) = nullptr;
  void (*stopEntropy)(void* gatherer) = nullptr;
  void (*deleteEntropy)(void* gatherer) = nullptr;
  // DNSResolver::Start with the datagram socket factory: its use count, 0 on failure.
  ULONG (*startResolver)() = nullptr;
  void (*stopResolver)() = nullptr;
};

extern DriverComponents driverComponents;
// Set by start-up; null before it and after a failed one.
extern void* entropyGatherer;
extern KDevice* controlDeviceObject;
