// Loading and unloading a driver: the driver object, the call of its entry
// and of its unload routine, and the devices a driver leaves behind.
#include <new>

#include "platform/io/internal.h"

namespace platform::io {
namespace {
struct DriverBlock {
  DRIVER_OBJECT driver{};
  std::u16string name;
  std::u16string registryPath;
  UNICODE_STRING registryPathString{};
};

void SetString(UNICODE_STRING* out, std::u16string& storage) {
  out->Buffer = storage.data();
  out->Length = static_cast<USHORT>(storage.size() * sizeof(WCHAR));
  out->MaximumLength = out->Length;
}

std::vector<std::string> DeleteLeftovers(PDRIVER_OBJECT driver) {
  std::vector<std::string> left;
  while (PDEVICE_OBJECT d = driver->DeviceObject) {
    DeviceBlock* b = BlockOf(d);
    left.push_back("device " + (b->name.empty() ? std::string("(unnamed)") : Narrow(b->name)) +
                   " was not deleted by the driver");
    IoDeleteDevice(d);
  }
  return left;
}
}  // namespace

NTSTATUS LoadDriver(PDRIVER_INITIALIZE entry, const std::u16string& serviceName, const std::u16string& registryPath,
                    PDRIVER_OBJECT* driver) {
  *driver = nullptr;
  auto* block = new DriverBlock;
  block->name = u"\\Driver\\" + serviceName;
  block->registryPath = registryPath;
  SetString(&block->driver.DriverName, block->name);
  SetString(&block->registryPathString, block->registryPath);
  block->driver.Type = IO_TYPE_DRIVER;
  block->driver.Size = sizeof(DRIVER_OBJECT);
  block->driver.DriverInit = entry;
  for (auto& f : block->driver.MajorFunction) f = DefaultDispatch();
  NTSTATUS status;
  {
    ProcessScope system(LocalProcess());
    status = entry(&block->driver, &block->registryPathString);
  }
  if (!NT_SUCCESS(status)) {
    for (const std::string& line : DeleteLeftovers(&block->driver)) DbgPrint("%s\n", line.c_str());
    DetachDriver(&block->driver);
    delete block;
    return status;
  }
  for (PDEVICE_OBJECT d = block->driver.DeviceObject; d; d = d->NextDevice) d->Flags &= ~DO_DEVICE_INITIALIZING;
  *driver = &block->driver;
  return status;
}

std::vector<std::string> UnloadDriver(PDRIVER_OBJECT driver) {
  auto* block = reinterpret_cast<DriverBlock*>(driver);
  std::vector<std::string> left;
  if (!WaitForCloses()) left.push_back("file objects were still closing at unload");
  {
    ProcessScope system(LocalProcess());
    if (driver->DriverUnload) driver->DriverUnload(driver);
  }
  for (std::string& line : DeleteLeftovers(driver)) left.push_back(std::move(line));
  DetachDriver(driver);
  delete block;
  return left;
}

}  // namespace platform::io
