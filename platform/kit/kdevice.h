// The driver kit's device base class: a C++ object behind each device
// object, whose virtual operations receive the requests that the driver's
// dispatch routines route to it. The device extension holds the pointer
// back to the object.
//
// Dispatch operations run on the caller's thread at PASSIVE_LEVEL and must
// complete the IRP or return STATUS_PENDING after marking it pending.
#pragma once

#include "platform/io/io.h"

class KDevice {
 public:
  KDevice() = default;
  // Deletes the symbolic link and the device object, if made.
  virtual ~KDevice();
  KDevice(const KDevice&) = delete;
  KDevice& operator=(const KDevice&) = delete;

  // Kit objects live in non-paged pool, zero-filled.
  static void* operator new(size_t bytes) noexcept;
  static void operator delete(void* p) noexcept;

  // Makes the device object ("\Device\<name>") with DO_BUFFERED_IO and, when
  // link is given, the link "\??\<link>". On failure nothing stays made.
  NTSTATUS CreateDevice(PDRIVER_OBJECT driver, PCWSTR name, PCWSTR link, ULONG deviceType, ULONG characteristics,
                        bool exclusive);
  void DeleteDevice();

  PDEVICE_OBJECT DeviceObject() const { return device_; }
  // The outcome of the device's construction (the kit's constructor status).
  virtual NTSTATUS ConstructorStatus() const { return device_ ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE; }
  static KDevice* FromDeviceObject(PDEVICE_OBJECT device);

  // Dispatch slots. The defaults complete with STATUS_INVALID_DEVICE_REQUEST
  // (create, close and cleanup: STATUS_SUCCESS).
  virtual NTSTATUS Create(PIRP irp);
  virtual NTSTATUS Close(PIRP irp);
  virtual NTSTATUS Read(PIRP irp);
  virtual NTSTATUS Write(PIRP irp);
  virtual NTSTATUS QueryInformation(PIRP irp);
  virtual NTSTATUS SetInformation(PIRP irp);
  virtual NTSTATUS FlushBuffers(PIRP irp);
  virtual NTSTATUS DeviceControl(PIRP irp);
  virtual NTSTATUS CleanUp(PIRP irp);

  // Completes the IRP with the status and byte count; returns the status.
  static NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0, CCHAR boost = IO_NO_INCREMENT);

 private:
  PDEVICE_OBJECT device_ = nullptr;
  WCHAR link_[64] = {};
};

// Routes IRP_MJ_CREATE, CLOSE, READ, WRITE, QUERY_INFORMATION,
// SET_INFORMATION, FLUSH_BUFFERS, DEVICE_CONTROL and CLEANUP of every device
// object of the driver to its KDevice.
void KitInstallDispatch(PDRIVER_OBJECT driver);

// Calls fn for every kit device of the driver (newest first).
template <typename F>
void KitForEachDevice(PDRIVER_OBJECT driver, F fn) {
  for (PDEVICE_OBJECT d = driver ? driver->DeviceObject : nullptr; d; d = d->NextDevice)
    if (KDevice* k = KDevice::FromDeviceObject(d)) fn(k);
}
