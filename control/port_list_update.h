// Applies a new list of COM port names sent to the control device: the
// configured-unit map and the status tables follow the list, listed units get
// their registry key and an enabled serial device (made when new), and the
// ports that left the list are disabled and lose their key. Serial devices are
// never deleted while the driver runs.
//
// One request is applied at a time, on a system worker thread at
// PASSIVE_LEVEL; further requests wait in order and may be cancelled while
// they wait.
#pragma once

#include <string>

#include "control/control_device.h"
#include "core/irp_queue.h"
#include "core/run_work_item.h"

class PortListUpdate : public IrpQueue, public ControlRequestHandler {
 public:
  PortListUpdate(PDRIVER_OBJECT driver, ControlDevice* control);

  // The driver's service key ("\Registry\Machine\...\<service>").
  void SetServiceKey(const std::u16string& path) { serviceKey_ = path; }

  // A CONFIGURE_PORTLIST request: queued, STATUS_PENDING.
  NTSTATUS Handle(PIRP irp) override { return QueueIrp(irp); }
  int StartIo(PIRP irp) override;
  // Applies the current request, completes it and starts the next. PASSIVE_LEVEL.
  void Apply();

  // Both status tables for the unit map: STATUS_SUCCESS or STATUS_INSUFFICIENT_RESOURCES.
  static NTSTATUS RebuildStatusTables(const UCHAR* unitMap);

 private:
  static void WorkItem(CallbackWorkItem* item, PVOID self);  // system worker, PASSIVE_LEVEL
  NTSTATUS OpenUnitKey(LONG unit, HANDLE* key);
  void WriteUnitKey(LONG unit);

  PDRIVER_OBJECT driver_;
  ControlDevice* control_;
  CallbackWorkItem workItem_;
  UCHAR* request_ = nullptr;
  std::u16string serviceKey_;
};

// The service key that the control device's port list update writes under;
// set by the driver's entry point before start-up.
extern std::u16string portListServiceKey;
