#include "control/port_list_update.h"

#include "core/driver_entry.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/driver_components.h"
#include "core/status_tables.h"
#include "platform/ke/ob.h"
#include "platform/reg/registry.h"
#include "serial/serial_device.h"

namespace {

constexpr ULONG kNamesOffset = 16;
constexpr ULONG kNamesSize = 65536;

std::u16string Wide(const char* text) {
  std::u16string w;
  for (; *text; ++text) w.push_back(static_cast<char16_t>(static_cast<UCHAR>(*text)));
  return w;
}

// Calls fn(name) for each name of the multi-string, never past its field.
template <typename F>
void ForEachName(const UCHAR* names, F fn) {
  ULONG at = 0;
  while (at < kNamesSize && names[at]) {
    ULONG start = at;
    while (at < kNamesSize && names[at]) ++at;
    std::string name(reinterpret_cast<const char*>(names + start), at - start);
    ++at;
    fn(name.c_str());
  }
}

void SetText(HANDLE key, const char16_t* valueName, const std::u16string& text) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, reinterpret_cast<PCWSTR>(valueName));
  ZwSetValueKey(key, &name, 0, REG_SZ, const_cast<char16_t*>(text.c_str()),
                static_cast<ULONG>((text.size() + 1) * sizeof(char16_t)));
}

}  // namespace

std::u16string portListServiceKey;

PortListUpdate::PortListUpdate(PDRIVER_OBJECT driver, ControlDevice* control)
    : IrpQueue(false, true, control), driver_(driver), control_(control) {
  InitializeCallbackWorkItem(&workItem_, &PortListUpdate::WorkItem, this);
}

int PortListUpdate::StartIo(PIRP irp) {
  request_ = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
  ExQueueWorkItem(&workItem_.item, DelayedWorkQueue);
  return 0;
}

void PortListUpdate::WorkItem(CallbackWorkItem*, PVOID self) { static_cast<PortListUpdate*>(self)->Apply(); }

NTSTATUS PortListUpdate::RebuildStatusTables(const UCHAR* unitMap) {
  bool activity = RebuildPortActivityTable(unitMap);
  bool connection = RebuildConnectionInfoTable(unitMap);
  return activity && connection ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS PortListUpdate::OpenUnitKey(LONG unit, HANDLE* key) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%d", static_cast<int>(unit));
  std::u16string path = serviceKey_ + u"\\Devices\\CSSerial\\" + Wide(digits);
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, reinterpret_cast<PCWSTR>(path.c_str()));
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  ULONG disposition = 0;
  return ZwCreateKey(key, KEY_ALL_ACCESS, &oa, 0, nullptr, REG_OPTION_NON_VOLATILE, &disposition);
}

// A failure is not reported: the key is simply not written.
void PortListUpdate::WriteUnitKey(LONG unit) {
  HANDLE key = nullptr;
  if (OpenUnitKey(unit, &key) < 0) return;
  char text[32];
  std::snprintf(text, sizeof text, "CSSerial%d", static_cast<int>(unit));
  SetText(key, u"NTName", Wide(text));
  std::snprintf(text, sizeof text, "COM%d", static_cast<int>(unit) + 1);
  SetText(key, u"LinkName", Wide(text));
  ZwClose(key);
}

// System worker, PASSIVE_LEVEL.
void PortListUpdate::Apply() {
  LARGE_INTEGER pause;
  pause.QuadPart = -1500;
  KeDelayExecutionThread(KernelMode, FALSE, &pause);

  auto forEachPort = [&](auto fn) {
    KitForEachDevice(driver_, [&](KDevice* d) {
      if (d == control_) return;
      if (auto* port = dynamic_cast<ZVSerialDevice*>(d)) fn(port);
    });
  };
  forEachPort([](ZVSerialDevice* port) { port->notListed = true; });

  const UCHAR* names = request_ + kNamesOffset;
  UCHAR* map = control_->UnitMap();
  std::memset(map, 0, kUnitMapSize);
  ForEachName(names, [&](const char* name) {
    LONG unit = UnitFromPortName(name);
    if (unit >= 0 && unit < static_cast<LONG>(kUnitMapSize)) map[unit] = 1;
  });
  RebuildStatusTables(map);

  ForEachName(names, [&](const char* name) {
    LONG unit = UnitFromPortName(name);
    if (unit < 0) return;
    auto* port = dynamic_cast<ZVSerialDevice*>(control_->FindSerialDeviceByName(name));
    if (!port || port->Disabled()) WriteUnitKey(unit);
    if (port) {
      port->notListed = false;
      port->enable();
      return;
    }
    KDevice* made = driverComponents.createSerialDevice
                        ? driverComponents.createSerialDevice(driver_, control_, unit)
                        : nullptr;
    if (made && made->ConstructorStatus() >= 0) return;
    delete made;
    WriteUnitEventLog(driver_, unit);
  });

  forEachPort([&](ZVSerialDevice* port) {
    if (!port->notListed) return;
    HANDLE key = nullptr;
    bool opened = OpenUnitKey(port->Unit(), &key) >= 0;
    if (opened) ZwDeleteKey(key);
    port->disable();
    if (opened) ZwClose(key);
  });

  request_ = nullptr;
  PIRP irp = CurrentIrp();
  IoSetCancelRoutine(irp, nullptr);
  irp->IoStatus.Information = 0;
  irp->IoStatus.Status = STATUS_SUCCESS;
  NextIrp(irp, IO_NO_INCREMENT);
}
