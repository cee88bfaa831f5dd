#include "platform/kit/kdevice.h"

#include <cstring>

#include "platform/ke/pool.h"

namespace {
constexpr ULONG kTag = PoolTag("Ddk ");

struct Extension {
  KDevice* device;
};

NTSTATUS Route(PDEVICE_OBJECT deviceObject, PIRP irp) {
  KDevice* d = KDevice::FromDeviceObject(deviceObject);
  if (!d) return KDevice::Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
    case IRP_MJ_CREATE:
      return d->Create(irp);
    case IRP_MJ_CLOSE:
      return d->Close(irp);
    case IRP_MJ_READ:
      return d->Read(irp);
    case IRP_MJ_WRITE:
      return d->Write(irp);
    case IRP_MJ_QUERY_INFORMATION:
      return d->QueryInformation(irp);
    case IRP_MJ_SET_INFORMATION:
      return d->SetInformation(irp);
    case IRP_MJ_FLUSH_BUFFERS:
      return d->FlushBuffers(irp);
    case IRP_MJ_DEVICE_CONTROL:
      return d->DeviceControl(irp);
    case IRP_MJ_CLEANUP:
      return d->CleanUp(irp);
    default:
      return KDevice::Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

void Prefix(WCHAR* out, size_t room, const char16_t* prefix, PCWSTR name) {
  size_t n = 0;
  for (const char16_t* p = prefix; *p && n + 1 < room; ++p) out[n++] = *p;
  for (PCWSTR p = name; *p && n + 1 < room; ++p) out[n++] = *p;
  out[n] = 0;
}
}  // namespace

void* KDevice::operator new(size_t bytes) noexcept {
  void* p = ExAllocatePoolWithTag(NonPagedPool, bytes, kTag);
  if (p) std::memset(p, 0, bytes);
  return p;
}

void KDevice::operator delete(void* p) noexcept {
  if (p) ExFreePoolWithTag(p, kTag);
}

KDevice::~KDevice() { DeleteDevice(); }

NTSTATUS KDevice::CreateDevice(PDRIVER_OBJECT driver, PCWSTR name, PCWSTR link, ULONG deviceType,
                               ULONG characteristics, bool exclusive) {
  WCHAR path[80];
  Prefix(path, 80, u"\\Device\\", name);
  UNICODE_STRING deviceName;
  RtlInitUnicodeString(&deviceName, path);
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS status = IoCreateDevice(driver, sizeof(Extension), &deviceName, deviceType, characteristics,
                                   exclusive ? TRUE : FALSE, &device);
  if (!NT_SUCCESS(status)) return status;
  static_cast<Extension*>(device->DeviceExtension)->device = this;
  device->Flags |= DO_BUFFERED_IO;
  if (link) {
    Prefix(link_, 64, u"\\??\\", link);
    UNICODE_STRING linkName;
    RtlInitUnicodeString(&linkName, link_);
    status = IoCreateSymbolicLink(&linkName, &deviceName);
    if (!NT_SUCCESS(status)) {
      link_[0] = 0;
      static_cast<Extension*>(device->DeviceExtension)->device = nullptr;
      IoDeleteDevice(device);
      return status;
    }
  }
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  device_ = device;
  return STATUS_SUCCESS;
}

void KDevice::DeleteDevice() {
  if (link_[0]) {
    UNICODE_STRING linkName;
    RtlInitUnicodeString(&linkName, link_);
    IoDeleteSymbolicLink(&linkName);
    link_[0] = 0;
  }
  if (device_) {
    static_cast<Extension*>(device_->DeviceExtension)->device = nullptr;
    IoDeleteDevice(device_);
    device_ = nullptr;
  }
}

KDevice* KDevice::FromDeviceObject(PDEVICE_OBJECT device) {
  if (!device || !device->DeviceExtension) return nullptr;
  return static_cast<Extension*>(device->DeviceExtension)->device;
}

NTSTATUS KDevice::Complete(PIRP irp, NTSTATUS status, ULONG_PTR information, CCHAR boost) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, boost);
  return status;
}

NTSTATUS KDevice::Create(PIRP irp) { return Complete(irp, STATUS_SUCCESS); }
NTSTATUS KDevice::Close(PIRP irp) { return Complete(irp, STATUS_SUCCESS); }
NTSTATUS KDevice::CleanUp(PIRP irp) { return Complete(irp, STATUS_SUCCESS); }
NTSTATUS KDevice::Read(PIRP irp) { return Complete(irp, STATUS_INVALID_DEVICE_REQUEST); }
NTSTATUS KDevice::Write(PIRP irp) { return Complete(irp, STATUS_INVALID_DEVICE_REQUEST); }
NTSTATUS KDevice::QueryInformation(PIRP irp) { return Complete(irp, STATUS_INVALID_DEVICE_REQUEST); }
NTSTATUS KDevice::SetInformation(PIRP irp) { return Complete(irp, STATUS_INVALID_DEVICE_REQUEST); }
NTSTATUS KDevice::FlushBuffers(PIRP irp) { return Complete(irp, STATUS_INVALID_DEVICE_REQUEST); }
NTSTATUS KDevice::DeviceControl(PIRP irp) { return Complete(irp, STATUS_INVALID_DEVICE_REQUEST); }

void KitInstallDispatch(PDRIVER_OBJECT driver) {
  for (UCHAR mj : {IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_QUERY_INFORMATION,
                   IRP_MJ_SET_INFORMATION, IRP_MJ_FLUSH_BUFFERS, IRP_MJ_DEVICE_CONTROL, IRP_MJ_CLEANUP})
    driver->MajorFunction[mj] = Route;
}
