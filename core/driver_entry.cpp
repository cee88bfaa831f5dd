// The driver's load and unload.
//
// Start-up records its failures as the text value `DriverEntry` under the
// global key (the last failure wins) and deletes that value when nothing
// failed; a port unit that cannot be made also writes an event-log entry.
// Runs on the loading thread at PASSIVE_LEVEL.
#include "core/driver_entry.h"

#include <cstdio>
#include <cstring>

#include "core/driver_components.h"
#include "core/global_objects.h"
#include "core/registry_settings.h"
#include "core/status_tables.h"
#include "platform/io/errorlog.h"
#include "platform/ke/object_attributes.h"
#include "platform/reg/registry.h"

DriverComponents driverComponents;
void* entropyGatherer = nullptr;
KDevice* controlDeviceObject = nullptr;

namespace {

constexpr NTSTATUS STATUS_REQUEST_ABORTED = static_cast<NTSTATUS>(0xC0000240);

struct FailureRecord {
  LONG unit = 0;
  NTSTATUS status = 0;
};

struct DriverState {
  PDRIVER_OBJECT driver = nullptr;
  UNICODE_STRING serviceKey{};
  WCHAR serviceKeyBuffer[256] = {};
  bool controlPass = false;
  bool devicesAtEntry = false;
};

DriverState gDriver;
char gMessage[256];  // start-up's message buffer
constexpr ULONG kUnitLimit = 4096;

void Record(const char* text) { WriteGlobalString("DriverEntry", text); }

NTSTATUS OpenOrCreate(HANDLE* key, HANDLE root, PCWSTR name, PUNICODE_STRING absolute) {
  UNICODE_STRING n;
  RtlInitUnicodeString(&n, name);
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, absolute ? absolute : &n, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                             absolute ? nullptr : root, nullptr);
  ULONG disposition = 0;
  return ZwCreateKey(key, KEY_ALL_ACCESS, &oa, 0, nullptr, REG_OPTION_NON_VOLATILE, &disposition);
}

// The per-unit step of both enumerations.
NTSTATUS ZVSerialDeviceConfigCallback(LONG unit, PVOID context) {
  auto* failure = static_cast<FailureRecord*>(context);
  if (gDriver.controlPass) {
    auto* control = dynamic_cast<ControlDeviceApi*>(controlDeviceObject);
    return control ? control->MarkUnitConfigured(unit) : STATUS_SUCCESS;
  }
  if (failure->status < 0) return STATUS_REQUEST_ABORTED;
  KDevice* device = driverComponents.createSerialDevice
                        ? driverComponents.createSerialDevice(gDriver.driver, controlDeviceObject, unit)
                        : nullptr;
  if (!device) {
    *failure = {unit, STATUS_INSUFFICIENT_RESOURCES};
    std::snprintf(gMessage, sizeof gMessage, "ZVSerialDeviceConfigCallback could not create unit %d",
                  static_cast<int>(unit));
    Record(gMessage);
    WriteUnitEventLog(gDriver.driver, unit);
    return STATUS_REQUEST_ABORTED;
  }
  NTSTATUS status = device->ConstructorStatus();
  if (status < 0) {
    *failure = {unit, status};
    delete device;
    std::snprintf(gMessage, sizeof gMessage, "ZVSerialDeviceConfigCallback could not initialize unit %d",
                  static_cast<int>(unit));
    Record(gMessage);
    WriteUnitEventLog(gDriver.driver, unit);
    return STATUS_REQUEST_ABORTED;
  }
  return STATUS_SUCCESS;
}

void DeleteAllDevices(PDRIVER_OBJECT driver) {
  // Serial devices first, the control device last (they may reach it).
  for (;;) {
    KDevice* victim = nullptr;
    KitForEachDevice(driver, [&](KDevice* d) {
      if (!victim && d != controlDeviceObject) victim = d;
    });
    if (!victim) break;
    delete victim;
  }
  delete controlDeviceObject;
  controlDeviceObject = nullptr;
}

void StopEntropy() {
  if (!entropyGatherer) return;
  if (driverComponents.stopEntropy) driverComponents.stopEntropy(entropyGatherer);
  if (driverComponents.deleteEntropy) driverComponents.deleteEntropy(entropyGatherer);
  entropyGatherer = nullptr;
}

void StopResolver() {
  if (driverComponents.stopResolver) driverComponents.stopResolver();
}

void SerialDriverUnload(PDRIVER_OBJECT driver) {
  StopEntropy();
  if (gDriver.devicesAtEntry) DeleteAllDevices(driver);
  StopResolver();
  DestroyGlobalObjects();
}

}  // namespace

void WriteUnitEventLog(PDRIVER_OBJECT driver, LONG unit) {
  constexpr NTSTATUS kUnitErrorCode = static_cast<NTSTATUS>(0xC0070001);
  WCHAR text[32];
  char narrow[32];
  std::snprintf(narrow, sizeof narrow, "CSSerial%d", static_cast<int>(unit));
  size_t n = 0;
  for (; narrow[n] && n < 31; ++n) text[n] = static_cast<WCHAR>(narrow[n]);
  text[n] = 0;
  const UCHAR size = static_cast<UCHAR>(sizeof(IO_ERROR_LOG_PACKET) + (n + 1) * sizeof(WCHAR));
  auto* entry = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(driver, size));
  if (!entry) return;
  entry->ErrorCode = kUnitErrorCode;
  entry->UniqueErrorValue = 1;
  entry->FinalStatus = STATUS_REQUEST_ABORTED;
  entry->DumpDataSize = 0;
  entry->NumberOfStrings = 1;
  entry->StringOffset = sizeof(IO_ERROR_LOG_PACKET);
  std::memcpy(reinterpret_cast<UCHAR*>(entry) + entry->StringOffset, text, (n + 1) * sizeof(WCHAR));
  IoWriteErrorLogEntry(entry);
}

void EnumerateUnits(PUNICODE_STRING serviceKey, NTSTATUS* status, NTSTATUS (*callback)(LONG, PVOID),
                    PVOID context, PCWSTR baseName, LONG filter) {
  WCHAR path[320];
  UNICODE_STRING p{0, sizeof(path), path};
  RtlCopyUnicodeString(&p, serviceKey);
  RtlAppendUnicodeToString(&p, u"\\Devices\\");
  RtlAppendUnicodeToString(&p, baseName);
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &p, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE key;
  if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &oa))) {
    *status = STATUS_OBJECT_NAME_NOT_FOUND;
    return;
  }
  alignas(8) UCHAR buffer[sizeof(KEY_BASIC_INFORMATION) + 16 * sizeof(WCHAR)];
  for (ULONG index = 0;; ++index) {
    ULONG got = 0;
    NTSTATUS s = ZwEnumerateKey(key, index, KeyBasicInformation, buffer, sizeof(buffer), &got);
    if (s == STATUS_NO_MORE_ENTRIES) break;
    if (!NT_SUCCESS(s)) continue;  // a name longer than 16 characters is no unit
    auto* info = reinterpret_cast<PKEY_BASIC_INFORMATION>(buffer);
    UNICODE_STRING name{static_cast<USHORT>(info->NameLength), static_cast<USHORT>(info->NameLength), info->Name};
    // Only names that are wholly decimal digits are units.
    bool digits = name.Length > 0;
    for (USHORT i = 0; i < name.Length / 2; ++i)
      if (name.Buffer[i] < u'0' || name.Buffer[i] > u'9') digits = false;
    ULONG unit = 0;
    if (!digits || !NT_SUCCESS(RtlUnicodeStringToInteger(&name, 10, &unit))) continue;
    // Units are 0 to 4095 (the control device's unit map); a larger number
    // would wrap into another port's name ("COM0" for 4294967295).
    if (name.Length / sizeof(WCHAR) > 10 || unit >= kUnitLimit) continue;
    if (filter != -1 && static_cast<LONG>(unit) != filter) continue;
    *status = callback(static_cast<LONG>(unit), context);
  }
  ZwClose(key);
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  bool allWell = true;
  gDriver.driver = driver;
  gDriver.serviceKey = {0, sizeof(gDriver.serviceKeyBuffer), gDriver.serviceKeyBuffer};
  if (registryPath) RtlCopyUnicodeString(&gDriver.serviceKey, registryPath);

  // 1. The unit keys.
  if (registryPath && registryPath->Length) {
    HANDLE devices;
    WCHAR path[300];
    UNICODE_STRING p{0, sizeof(path), path};
    RtlCopyUnicodeString(&p, registryPath);
    RtlAppendUnicodeToString(&p, u"\\Devices");
    NTSTATUS s = OpenOrCreate(&devices, nullptr, nullptr, &p);
    if (!NT_SUCCESS(s)) {
      std::snprintf(gMessage, sizeof gMessage, "DriverEntry could not update registry (1st): %x\n",
                    static_cast<unsigned>(s));
      Record(gMessage);
      allWell = false;
    } else {
      HANDLE serial;
      s = OpenOrCreate(&serial, devices, u"CSSerial", nullptr);
      if (!NT_SUCCESS(s)) {
        std::snprintf(gMessage, sizeof gMessage, "DriverEntry could not update registry (2nd): %x\n",
                      static_cast<unsigned>(s));
        Record(gMessage);
        allWell = false;
      } else {
        ZwClose(serial);
      }
      ZwClose(devices);
    }
  }

  // 2. The TLS library.
  if (driverComponents.initializeSsl) driverComponents.initializeSsl();

  // 3. The entropy gatherer.
  entropyGatherer = driverComponents.createEntropy ? driverComponents.createEntropy() : nullptr;
  if (!entropyGatherer) {
    Record("DriverEntry could not create entropy gatherer");
    allWell = false;
  } else if (!driverComponents.startEntropy || !driverComponents.startEntropy(entropyGatherer)) {
    Record("DriverEntry could not start entropy gatherer");
    allWell = false;
  }

  NTSTATUS status = STATUS_SUCCESS;
  FailureRecord failure;
  auto fatal = [&](NTSTATUS result) {
    if (failure.status < 0) {
      DeleteAllDevices(driver);
    } else {
      delete controlDeviceObject;
      controlDeviceObject = nullptr;
    }
    StopResolver();
    StopEntropy();
    return result;
  };

  // 4. The resolver.
  if (!driverComponents.startResolver || driverComponents.startResolver() == 0) {
    Record("DriverEntry could not start DNS engine");
    return fatal(STATUS_INSUFFICIENT_RESOURCES);
  }

  // 5. The control device.
  controlDeviceObject = driverComponents.createControlDevice ? driverComponents.createControlDevice(driver, 0) : nullptr;
  if (!controlDeviceObject) {
    Record("DriverEntry could not create control device");
    return fatal(STATUS_INSUFFICIENT_RESOURCES);
  }
  status = controlDeviceObject->ConstructorStatus();
  if (status < 0) {
    Record("DriverEntry could not initialize control device");
    return fatal(status);
  }

  // 6. The control pass: the configured units, then the status tables.
  NTSTATUS enumeration = 0;
  auto* control = dynamic_cast<ControlDeviceApi*>(controlDeviceObject);
  if (control && control->TracksConfiguredUnits()) {
    gDriver.controlPass = true;
    EnumerateUnits(&gDriver.serviceKey, &enumeration, ZVSerialDeviceConfigCallback, &failure, u"CSSerial", -1);
    gDriver.controlPass = false;
    if (driverComponents.rebuildStatusTables) {
      driverComponents.rebuildStatusTables(control->ConfiguredUnits());
    } else {
      RebuildPortActivityTable(control->ConfiguredUnits());
      RebuildConnectionInfoTable(control->ConfiguredUnits());
    }
  }

  // 7. The unit pass.
  EnumerateUnits(&gDriver.serviceKey, &enumeration, ZVSerialDeviceConfigCallback, &failure, u"CSSerial", -1);

  // 8. A failed unit fails the load.
  if (failure.status < 0) return fatal(failure.status);

  // 9. Nothing failed: no record of an earlier failure stays.
  if (allWell) DeleteGlobalValue("DriverEntry");
  gDriver.devicesAtEntry = driver->DeviceObject != nullptr;
  return STATUS_SUCCESS;
}

NTSTATUS DriverLoad(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  BuildGlobalObjects();
  KitInstallDispatch(driver);
  driver->DriverUnload = &SerialDriverUnload;
  NTSTATUS status = DriverEntry(driver, registryPath);
  if (!NT_SUCCESS(status)) {
    driver->DriverUnload = nullptr;
    DestroyGlobalObjects();
  }
  return status;
}
