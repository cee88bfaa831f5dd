#include "control/control_device.h"

#include <cstring>

#include "control/credential_broker.h"
#include "control/port_list_update.h"
#include "control/session_requests.h"
#include "control/tls_settings_request.h"
#include "serial/serial_device.h"

ControlDevice* controlDevice = nullptr;

LONG UnitFromPortName(const char* name) {
  if (!name) return -1;
  size_t len = std::strlen(name);
  if (len < 2) return -1;
  size_t i = len;
  ULONG value = 0, scale = 1;
  bool digits = false;
  // The first character is never read as a digit.
  while (i > 1 && name[i - 1] >= '0' && name[i - 1] <= '9') {
    --i;
    value += static_cast<ULONG>(name[i] - '0') * scale;
    scale *= 10;
    digits = true;
  }
  if (!digits) return -1;
  return static_cast<LONG>(value) - 1;
}

// ---- the device part ----------------------------------------------------------------

ControlDeviceBase::ControlDeviceBase(PDRIVER_OBJECT driver, LONG unit) : driver_(driver), unit_(unit) {
  status_ = CreateDevice(driver, u"CSProxyDevice", u"CSSerialProxy", FILE_DEVICE_UNKNOWN, 0, false);
}

NTSTATUS ControlDeviceBase::Create(PIRP irp) {
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  if (file) file->FsContext = PsGetCurrentProcessId();
  return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS ControlDeviceBase::Read(PIRP irp) { return Complete(irp, STATUS_SUCCESS); }
NTSTATUS ControlDeviceBase::Write(PIRP irp) { return Complete(irp, STATUS_SUCCESS); }
NTSTATUS ControlDeviceBase::FlushBuffers(PIRP irp) { return Complete(irp, STATUS_SUCCESS); }

NTSTATUS ControlDeviceBase::QueryInformation(PIRP irp) {
  auto* s = IoGetCurrentIrpStackLocation(irp);
  auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
  ULONG length = s->Parameters.QueryFile.Length;
  switch (s->Parameters.QueryFile.FileInformationClass) {
    case FileStandardInformation:
      if (!buffer || length < sizeof(FILE_STANDARD_INFORMATION)) return Complete(irp, STATUS_BUFFER_TOO_SMALL);
      std::memset(buffer, 0, sizeof(FILE_STANDARD_INFORMATION));
      return Complete(irp, STATUS_SUCCESS, sizeof(FILE_STANDARD_INFORMATION));
    case FilePositionInformation:
      if (!buffer || length < sizeof(FILE_POSITION_INFORMATION)) return Complete(irp, STATUS_BUFFER_TOO_SMALL);
      std::memset(buffer, 0, sizeof(FILE_POSITION_INFORMATION));
      return Complete(irp, STATUS_SUCCESS, sizeof(FILE_POSITION_INFORMATION));
    default:
      return Complete(irp, STATUS_INVALID_PARAMETER);
  }
}

NTSTATUS ControlDeviceBase::SetInformation(PIRP irp) {
  auto cls = IoGetCurrentIrpStackLocation(irp)->Parameters.SetFile.FileInformationClass;
  if (cls == FileEndOfFileInformation || cls == FileAllocationInformation) return Complete(irp, STATUS_SUCCESS);
  return Complete(irp, STATUS_INVALID_PARAMETER);
}

// ---- the control device -----------------------------------------------------------------

ControlDevice::ControlDevice(PDRIVER_OBJECT driver, LONG unit) : ControlDeviceBase(driver, unit) {}

ControlDevice::~ControlDevice() {
  for (ControlRequestHandler* member : owned_) delete member;
  if (controlDevice == this) controlDevice = nullptr;
}

KDevice* CreateControlDevice(PDRIVER_OBJECT driver, LONG unit) {
  auto* device = new ControlDevice(driver, unit);
  if (!device) return nullptr;
  controlDevice = device;
  if (auto* broker = new RealTimeCredentialsBroker(device)) {
    device->Own(broker);
    device->SetCredentials(broker);
    device->SetCredentialPromptHandler(broker);
  }
  if (auto* portList = new PortListUpdate(driver, device)) {
    portList->SetServiceKey(portListServiceKey);
    device->Own(portList);
    device->SetPortListHandler(portList);
  }
  if (auto* sessions = NewSessionRequests()) {
    device->Own(sessions);
    device->SetAutoConfigHandler(sessions);
  }
  if (auto* tls = new TlsSettingsRequest) {
    device->Own(tls);
    device->SetTlsSettingsHandler(tls);
  }
  return device;
}

NTSTATUS ControlDevice::MarkUnitConfigured(LONG unit) {
  if (unit >= 0 && unit < static_cast<LONG>(kUnitMapSize)) unitMap_[unit] = 1;
  return STATUS_SUCCESS;
}

KDevice* ControlDevice::FindSerialDevice(LONG unit) {
  KDevice* found = nullptr;
  KitForEachDevice(driver_, [&](KDevice* d) {
    if (found || d == this) return;
    if (auto* info = dynamic_cast<SerialPortInfo*>(d); info && info->PortUnit() == unit) found = d;
    if (auto* port = dynamic_cast<ZVSerialDevice*>(d); port && port->Unit() == unit) found = d;
  });
  return found;
}

KDevice* ControlDevice::FindSerialDeviceByName(const char* portName) {
  LONG unit = UnitFromPortName(portName);
  return unit < 0 ? nullptr : FindSerialDevice(unit);
}

NTSTATUS ControlDevice::Create(PIRP irp) {
  NTSTATUS status = TakePlace(handleQuota_, irp);
  if (!NT_SUCCESS(status)) return Complete(irp, status);
  return ControlDeviceBase::Create(irp);
}

void ControlDevice::EndFile(PVOID file) {
  traceReaders_.RemoveByFile(file);
  activityClients_.RemoveByFile(file);
  connectionClients_.RemoveByFile(file);
  traceReaderQuota_.GiveAll(file);
  statusClientQuota_.GiveAll(file);
}

NTSTATUS ControlDevice::CleanUp(PIRP irp) {
  PVOID file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  if (cleanUpHook_) cleanUpHook_(this, file);
  if (autoConfig_) autoConfig_->FileCleanedUp(file);
  EndFile(file);
  return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS ControlDevice::Close(PIRP irp) {
  PVOID file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  if (autoConfig_) autoConfig_->FileCleanedUp(file);
  EndFile(file);
  handleQuota_.GiveAll(file);
  return ControlDeviceBase::Close(irp);
}
