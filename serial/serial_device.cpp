// The COM port device object: construction and destruction, enabling and
// disabling, the SERIALCOMM entry, and the port end's setting operations.
#include "serial/serial_device.h"

#include <cstdio>
#include <thread>

#include "platform/ke/object_attributes.h"
#include "platform/ke/pool.h"
#include "platform/reg/registry.h"

namespace {

void Widen(const char* text, WCHAR* out, size_t size) {
  size_t i = 0;
  for (; text[i] != 0 && i + 1 < size; ++i) out[i] = static_cast<WCHAR>(static_cast<UCHAR>(text[i]));
  out[i] = 0;
}

const WCHAR* FillName(WCHAR* out, size_t size, const char* format, LONG number) {
  char text[64];
  std::snprintf(text, sizeof(text), format, static_cast<int>(number));
  Widen(text, out, size);
  return out;
}

struct Names {
  WCHAR device[48];
  WCHAR link[48];
  Names(LONG unit) {
    FillName(device, 48, "\\Device\\CSSerial%d", unit);
    FillName(link, 48, "\\DosDevices\\COM%d", unit + 1);
  }
};

const WCHAR kSerialCommKey[] = u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM";

NTSTATUS OpenSerialComm(HANDLE* key) {
  UNICODE_STRING path;
  RtlInitUnicodeString(&path, kSerialCommKey);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  return ZwCreateKey(key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_VOLATILE, nullptr);
}

}  // namespace

ZVSerialDevice::ZVSerialDevice(SerialControl* control, RedirectorFactory* factory, LONG unit)
    : KitDevice(Names(unit).device, Names(unit).link, FILE_DEVICE_SERIAL_PORT, 0, DO_BUFFERED_IO),
      unit_(unit),
      control_(control),
      factory_(factory),
      uart_(FillName(portName_, 16, "COM%d", unit + 1)) {
  FillName(deviceMapName_, 32, "CSSerial%d", unit);
  KeInitializeMutex(&writeMutex_, 0);
  immediate_.SetSize(kImmediateRingSize, immediateStorage_);
  KeInitializeDpc(&waitDpc_, &ZVSerialDevice::WaitDpc, this);
  KeInitializeDpc(&readCompleteDpc_, &ZVSerialDevice::ReadCompleteDpc, this);
  KeInitializeDpc(&writeCompleteDpc_, &ZVSerialDevice::WriteCompleteDpc, this);
  KeInitializeDpc(&startReadTimersDpc_, &ZVSerialDevice::StartReadTimersDpc, this);
  KeInitializeDpc(&startWriteTimerDpc_, &ZVSerialDevice::StartWriteTimerDpc, this);
  InitializeCallbackWorkItem(&endOpenItem_, &ZVSerialDevice::EndOpenWorkItem, this);
  chars_.XonChar = 0x11;
  chars_.XoffChar = 0x13;
  handflow_.ControlHandShake = SERIAL_DTR_CONTROL;
  handflow_.FlowReplace = SERIAL_RTS_CONTROL;
  if (!NT_SUCCESS(ConstructionStatus())) return;

  NTSTATUS status = AddDeviceMapEntry();
  if (!NT_SUCCESS(status)) {
    SetConstructionStatus(status);
    DeleteLink();
    return;
  }
  disabled_ = false;
  transmit_ = nullptr;
  redirector_ = factory != nullptr ? factory->createServer(&uart_, &uart_.Table()) : nullptr;
  if (redirector_ != nullptr) {
    PortNameSource* source = factory->StatusSource(redirector_);
    binding_ = new PortStatusBinding(source != nullptr ? source : &uart_, factory->StatusSlot(redirector_), &uart_,
                                     uart_.StatusPublisherSlot(),
                                     control_ != nullptr ? control_->ActivityClients() : nullptr,
                                     control_ != nullptr ? control_->ConnectionClients() : nullptr);
  }
  if (!fifo_.Allocate()) {
    SetConstructionStatus(STATUS_INSUFFICIENT_RESOURCES);
    return;
  }
  ClearInitializing();
}

ZVSerialDevice::~ZVSerialDevice() {
  disable();
  // The session may still report on its own threads until the redirector
  // has stopped it, so the binding outlives the redirector and only stops
  // writing here.
  if (binding_ != nullptr) binding_->Retire();
  uart_.Close(this);
  transmit_ = nullptr;
  // The redirector detaches itself from the UART (and stops the worker) as it goes.
  if (redirector_ != nullptr) factory_->destroy(redirector_);
  redirector_ = nullptr;
  readIntervalTimer_.Cancel();
  readTotalTimer_.Cancel();
  writeTotalTimer_.Cancel();
  KeFlushQueuedDpcs();
  while (endOpenQueued_) std::this_thread::yield();  // an open still being ended on a work item
  delete binding_;
  binding_ = nullptr;
  WipeCredentials();
  fifo_.Release();
  if (gather_ != nullptr) ExFreePoolWithTag(gather_, kGatherTag);
}

// PASSIVE_LEVEL, on the port-list work item.
void ZVSerialDevice::enable() {
  if (!disabled_) return;
  disabled_ = false;
  AddDeviceMapEntry();
  CreateLink();
}

// PASSIVE_LEVEL. The port is removed: the application's handle stays open,
// but its requests in flight and every later one fail with
// STATUS_DEVICE_REMOVED, its open ends (so that the port, once listed
// again, can be opened anew), and the connection ends now, not after the
// close delay.
void ZVSerialDevice::disable() {
  if (disabled_.exchange(true)) return;
  RemoveDeviceMapEntry();
  // An open still pending fails below and leaves no handle to remember.
  waitLock_.Lock();
  const bool openPending = (waitMask_ & kOpenEvent) != 0;
  waitLock_.Unlock();
  openLock_.Lock();
  if (open_ && !openPending) removedOwner_ = owner_;
  openLock_.Unlock();
  readQueue_.CleanUp(nullptr, kRemovedStatus);
  writeQueue_.CleanUp(nullptr, kRemovedStatus);
  AbortClaimedWrite();
  ULONG remaining = 0, seq = 0;
  if (CancelCurrentRead(&remaining, &seq)) QueueReadComplete(kRemovedStatus, remaining, seq);
  if (CancelCurrentWrite(&remaining, &seq)) QueueWriteComplete(kRemovedStatus, remaining, seq);
  CancelWait();  // completes with kRemovedStatus while disabled, a pending open too
  KeFlushQueuedDpcs();  // the open's wait is complete before the open ends
  if (open_) EndOpen(true);
  uart_.Close(this);  // a port not open: nothing
  transmit_ = nullptr;
  if (redirector_ != nullptr) factory_->PortRemoved(redirector_);
  DeleteLink();
}

NTSTATUS ZVSerialDevice::AddDeviceMapEntry() {
  HANDLE key = nullptr;
  NTSTATUS status = OpenSerialComm(&key);
  if (!NT_SUCCESS(status)) return status;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, deviceMapName_);
  WCHAR value[16];
  FillName(value, 16, "COM%d", unit_ + 1);
  ULONG bytes = 0;
  while (value[bytes / sizeof(WCHAR)] != 0) bytes += sizeof(WCHAR);
  ZwSetValueKey(key, &name, 0, REG_SZ, value, bytes + sizeof(WCHAR));
  ZwClose(key);
  return status;
}

NTSTATUS ZVSerialDevice::RemoveDeviceMapEntry() {
  HANDLE key = nullptr;
  NTSTATUS status = OpenSerialComm(&key);
  if (!NT_SUCCESS(status)) return status;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, deviceMapName_);
  ZwDeleteValueKey(key, &name);
  ZwClose(key);
  return status;
}

// ---- port end of UARTClient ----------------------------------------------------------

void ZVSerialDevice::DetachUART() { transmit_ = nullptr; }

void ZVSerialDevice::SetBaudRate(ULONG baud) { baud_ = baud; }

void ZVSerialDevice::SetLineControl(ULONG dataBits, ULONG parity, ULONG stopCode) {
  UCHAR image = static_cast<UCHAR>((dataBits >= 5 && dataBits <= 8 ? dataBits - 5 : 3) & 3);
  switch (parity) {
    case 'O': image |= 0x08; break;
    case 'E': image |= 0x18; break;
    case 'M': image |= 0x28; break;
    case 'S': image |= 0x38; break;
    default: break;
  }
  if (stopCode == 2) image |= 0x04;
  lineControl_ = image;
}

ULONG ZVSerialDevice::ReceivedCount() {
  receiveLock_.Lock();
  ULONG n = stats_.ReceivedCount;
  receiveLock_.Unlock();
  return n;
}
