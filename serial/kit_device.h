// The device base the driver's devices are built on: a named kernel device
// object with an optional symbolic link, whose extension points back at the
// C++ object, and one dispatch routine per major function that calls the
// object's operation. Operations a device does not override complete the
// request with STATUS_INVALID_DEVICE_REQUEST.
#pragma once

#include "platform/io/io.h"

class KitDevice {
 public:
  virtual ~KitDevice();  // deletes the link (when set) and the device object
  KitDevice(const KitDevice&) = delete;
  KitDevice& operator=(const KitDevice&) = delete;

  // Points every major function of the driver at the kit's dispatch routine
  // and remembers the driver object for the devices made later.
  static void InstallDispatch(PDRIVER_OBJECT driver);
  static PDRIVER_OBJECT Driver();
  // The object behind a device object of the kit, or null.
  static KitDevice* FromDeviceObject(PDEVICE_OBJECT device);

  NTSTATUS ConstructionStatus() const { return constructionStatus_; }
  PDEVICE_OBJECT DeviceObject() const { return device_; }
  PUNICODE_STRING DeviceName() { return &deviceName_; }
  PUNICODE_STRING LinkName() { return &linkName_; }
  // Whether the symbolic link exists now; the name is kept while it does not.
  bool HasLink() const { return linked_; }
  NTSTATUS CreateLink();
  void DeleteLink();

  // Dispatch operations, each completes or pends the request and returns its status.
  virtual NTSTATUS Create(PIRP irp) { return Refuse(irp); }
  virtual NTSTATUS Close(PIRP irp) { return Refuse(irp); }
  virtual NTSTATUS Read(PIRP irp) { return Refuse(irp); }
  virtual NTSTATUS Write(PIRP irp) { return Refuse(irp); }
  virtual NTSTATUS QueryInformation(PIRP irp) { return Refuse(irp); }
  virtual NTSTATUS SetInformation(PIRP irp) { return Refuse(irp); }
  virtual NTSTATUS FlushBuffers(PIRP irp) { return Refuse(irp); }
  virtual NTSTATUS DeviceControl(PIRP irp) { return Refuse(irp); }
  virtual NTSTATUS CleanUp(PIRP irp) { return Refuse(irp); }

  static NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information, CCHAR boost = IO_NO_INCREMENT);

 protected:
  // deviceName "\Device\X"; linkName "\DosDevices\Y" or null. A failure
  // leaves a negative construction status.
  KitDevice(const WCHAR* deviceName, const WCHAR* linkName, ULONG deviceType, ULONG characteristics, ULONG flags);
  void SetConstructionStatus(NTSTATUS status) { constructionStatus_ = status; }
  void ClearInitializing();

 private:
  static NTSTATUS Refuse(PIRP irp) { return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0); }
  static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp);

  static constexpr USHORT kNameChars = 64;
  NTSTATUS constructionStatus_ = STATUS_SUCCESS;
  PDEVICE_OBJECT device_ = nullptr;
  WCHAR deviceNameBuffer_[kNameChars] = {};
  WCHAR linkNameBuffer_[kNameChars] = {};
  UNICODE_STRING deviceName_ = {};
  UNICODE_STRING linkName_ = {};
  bool linked_ = false;
};
