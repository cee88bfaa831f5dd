// The COM port's device base: a kit device (the kit routes the driver's
// requests to its operations) with a named device object made at
// construction and a symbolic link that can come and go while the device
// stays. Operations a device does not override complete the request with
// STATUS_INVALID_DEVICE_REQUEST.
#pragma once

#include "platform/io/io.h"
#include "platform/kit/kdevice.h"

class KitDevice : public KDevice {
 public:
  ~KitDevice() override;  // deletes the link (when set) and the device object
  KitDevice(const KitDevice&) = delete;
  KitDevice& operator=(const KitDevice&) = delete;

  // Routes the driver's requests to its kit devices and remembers the driver
  // object for the devices made later.
  static void InstallDispatch(PDRIVER_OBJECT driver);
  static PDRIVER_OBJECT Driver();
  // The object behind a device object of the kit, or null.
  static KitDevice* FromDeviceObject(PDEVICE_OBJECT device);

  NTSTATUS ConstructionStatus() const { return constructionStatus_; }
  NTSTATUS ConstructorStatus() const override { return constructionStatus_; }
  PDEVICE_OBJECT DeviceObject() const { return device_; }
  PUNICODE_STRING DeviceName() { return &deviceName_; }
  PUNICODE_STRING LinkName() { return &linkName_; }
  // Whether the symbolic link exists now; the name is kept while it does not.
  bool HasLink() const { return linked_; }
  NTSTATUS CreateLink();
  void DeleteLink();

  // Dispatch operations, each completes or pends the request and returns its status.
  NTSTATUS Create(PIRP irp) override { return Refuse(irp); }
  NTSTATUS Close(PIRP irp) override { return Refuse(irp); }
  NTSTATUS Read(PIRP irp) override { return Refuse(irp); }
  NTSTATUS Write(PIRP irp) override { return Refuse(irp); }
  NTSTATUS QueryInformation(PIRP irp) override { return Refuse(irp); }
  NTSTATUS SetInformation(PIRP irp) override { return Refuse(irp); }
  NTSTATUS FlushBuffers(PIRP irp) override { return Refuse(irp); }
  NTSTATUS DeviceControl(PIRP irp) override { return Refuse(irp); }
  NTSTATUS CleanUp(PIRP irp) override { return Refuse(irp); }

  static NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information, CCHAR boost = IO_NO_INCREMENT);

 protected:
  // deviceName "\Device\X"; linkName "\DosDevices\Y" or null. A failure
  // leaves a negative construction status.
  KitDevice(const WCHAR* deviceName, const WCHAR* linkName, ULONG deviceType, ULONG characteristics, ULONG flags);
  void SetConstructionStatus(NTSTATUS status) { constructionStatus_ = status; }
  void ClearInitializing();

 private:
  static NTSTATUS Refuse(PIRP irp) { return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0); }

  static constexpr USHORT kNameChars = 64;
  NTSTATUS constructionStatus_ = STATUS_SUCCESS;
  PDEVICE_OBJECT device_ = nullptr;
  WCHAR deviceNameBuffer_[kNameChars] = {};
  WCHAR linkNameBuffer_[kNameChars] = {};
  UNICODE_STRING deviceName_ = {};
  UNICODE_STRING linkName_ = {};
  bool linked_ = false;
};
