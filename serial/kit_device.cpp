#include "serial/kit_device.h"

namespace {
PDRIVER_OBJECT kitDriver = nullptr;

void CopyName(WCHAR* buffer, USHORT chars, const WCHAR* name, UNICODE_STRING* out) {
  USHORT n = 0;
  if (name != nullptr)
    while (n + 1 < chars && name[n] != 0) {
      buffer[n] = name[n];
      ++n;
    }
  buffer[n] = 0;
  out->Buffer = buffer;
  out->Length = static_cast<USHORT>(n * sizeof(WCHAR));
  out->MaximumLength = static_cast<USHORT>(chars * sizeof(WCHAR));
}
}  // namespace

void KitDevice::InstallDispatch(PDRIVER_OBJECT driver) {
  kitDriver = driver;
  if (driver == nullptr) return;
  KitInstallDispatch(driver);
}

PDRIVER_OBJECT KitDevice::Driver() { return kitDriver; }

KitDevice* KitDevice::FromDeviceObject(PDEVICE_OBJECT device) {
  return dynamic_cast<KitDevice*>(KDevice::FromDeviceObject(device));
}

KitDevice::KitDevice(const WCHAR* deviceName, const WCHAR* linkName, ULONG deviceType, ULONG characteristics,
                     ULONG flags) {
  CopyName(deviceNameBuffer_, kNameChars, deviceName, &deviceName_);
  CopyName(linkNameBuffer_, kNameChars, linkName, &linkName_);
  if (kitDriver == nullptr) {
    constructionStatus_ = STATUS_INVALID_DEVICE_STATE;
    return;
  }
  constructionStatus_ = IoCreateDevice(kitDriver, sizeof(KDevice*), &deviceName_, deviceType, characteristics,
                                       FALSE, &device_);
  if (!NT_SUCCESS(constructionStatus_)) {
    device_ = nullptr;
    return;
  }
  *static_cast<KDevice**>(device_->DeviceExtension) = this;  // the kit's extension
  device_->Flags |= flags;
  if (linkName_.Length != 0) constructionStatus_ = CreateLink();
}

NTSTATUS KitDevice::CreateLink() {
  if (linked_ || linkName_.Length == 0) return STATUS_SUCCESS;
  NTSTATUS status = IoCreateSymbolicLink(&linkName_, &deviceName_);
  linked_ = NT_SUCCESS(status);
  return status;
}

void KitDevice::DeleteLink() {
  if (linked_) IoDeleteSymbolicLink(&linkName_);
  linked_ = false;
}

KitDevice::~KitDevice() {
  DeleteLink();
  if (device_ != nullptr) {
    *static_cast<KDevice**>(device_->DeviceExtension) = nullptr;
    IoDeleteDevice(device_);
    device_ = nullptr;
  }
}

void KitDevice::ClearInitializing() {
  if (device_ != nullptr) device_->Flags &= ~DO_DEVICE_INITIALIZING;
}

NTSTATUS KitDevice::Complete(PIRP irp, NTSTATUS status, ULONG_PTR information, CCHAR boost) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, boost);
  return status;
}
