// Device objects: creation with a zero-filled extension, the driver's list of
// its devices, and deletion. A deleted device loses its name at once and is
// freed when the last file object opened on it has closed.
#include <cstring>
#include <mutex>
#include <new>
#include <set>

#include "platform/io/internal.h"

namespace platform::io {

std::atomic<long> gDevices{0};

namespace {
std::mutex gDriverListLock;  // guards every driver's DeviceObject/NextDevice chain and gAll
std::set<DeviceBlock*> gAll;

void Unlink(DeviceBlock* block) {
  std::lock_guard<std::mutex> hold(gDriverListLock);
  PDRIVER_OBJECT driver = block->device.DriverObject;
  if (!driver) return;
  PDEVICE_OBJECT* link = &driver->DeviceObject;
  while (*link && *link != &block->device) link = &(*link)->NextDevice;
  if (*link) *link = block->device.NextDevice;
  block->device.NextDevice = nullptr;
}
}  // namespace

DeviceBlock* BlockOf(PDEVICE_OBJECT device) { return reinterpret_cast<DeviceBlock*>(device); }

void ReferenceDevice(DeviceBlock* device) { device->refs.fetch_add(1, std::memory_order_relaxed); }

void DereferenceDevice(DeviceBlock* device) {
  if (device->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  {
    std::lock_guard<std::mutex> hold(gDriverListLock);
    gAll.erase(device);
  }
  ::operator delete[](device->extension, std::align_val_t(16));
  delete device;
  gDevices.fetch_sub(1);
}

void DetachDriver(PDRIVER_OBJECT driver) {
  std::lock_guard<std::mutex> hold(gDriverListLock);
  for (DeviceBlock* b : gAll)
    if (b->device.DriverObject == driver) b->device.DriverObject = nullptr;
}

}  // namespace platform::io

using namespace platform::io;

NTSTATUS IoCreateDevice(PDRIVER_OBJECT driverObject, ULONG extensionSize, PUNICODE_STRING deviceName,
                        ULONG deviceType, ULONG characteristics, BOOLEAN exclusive, PDEVICE_OBJECT* deviceObject) {
  if (!driverObject || !deviceObject) return STATUS_INVALID_PARAMETER;
  *deviceObject = nullptr;
  if (KeGetCurrentIrql() > PASSIVE_LEVEL) PlatformBugCheck("IoCreateDevice above PASSIVE_LEVEL");
  auto* block = new (std::nothrow) DeviceBlock;
  if (!block) return STATUS_INSUFFICIENT_RESOURCES;
  if (extensionSize) {
    block->extension = ::operator new[](extensionSize, std::align_val_t(16), std::nothrow);
    if (!block->extension) {
      delete block;
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(block->extension, 0, extensionSize);
  }
  if (deviceName && deviceName->Buffer) {
    block->name = FromUnicodeString(deviceName);
    NTSTATUS status = InsertDeviceName(block->name, block);
    if (!NT_SUCCESS(status)) {
      ::operator delete[](block->extension, std::align_val_t(16));
      delete block;
      return status;
    }
  }
  DEVICE_OBJECT& d = block->device;
  d.Type = IO_TYPE_DEVICE;
  d.Size = sizeof(DEVICE_OBJECT);
  d.DriverObject = driverObject;
  d.Flags = DO_DEVICE_INITIALIZING | (exclusive ? DO_EXCLUSIVE : 0);
  d.Characteristics = characteristics;
  d.DeviceExtension = block->extension;
  d.DeviceType = deviceType;
  d.StackSize = 1;
  gDevices.fetch_add(1);
  {
    std::lock_guard<std::mutex> hold(gDriverListLock);
    d.NextDevice = driverObject->DeviceObject;
    driverObject->DeviceObject = &d;
    gAll.insert(block);
  }
  *deviceObject = &d;
  return STATUS_SUCCESS;
}

void IoDeleteDevice(PDEVICE_OBJECT deviceObject) {
  if (!deviceObject) return;
  DeviceBlock* block = BlockOf(deviceObject);
  if (block->deleted.exchange(true)) PlatformBugCheck("IoDeleteDevice called twice for device %p", deviceObject);
  if (!block->name.empty()) RemoveDeviceName(block->name);
  Unlink(block);
  DereferenceDevice(block);
}
