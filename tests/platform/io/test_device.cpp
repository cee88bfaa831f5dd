// The test device of test_device.h.
#include "tests/platform/io/test_device.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <deque>
#include <new>
#include <string>

#include "platform/io/errorlog.h"
#include "platform/io/manager.h"
#include "platform/io/mdl.h"
#include "platform/io/workitem.h"
#include "platform/ke/event_object.h"
#include "platform/ke/pool.h"
#include "platform/reg/registry.h"

namespace iotest {
namespace {

constexpr ULONG kTag = PoolTag("IoTd");

struct Extension {
  KSPIN_LOCK lock;          // guards reads and data
  LIST_ENTRY reads;         // pending reads and IOCTL_PEND requests
  std::deque<UCHAR>* data;  // written, not yet read
};

// Per file object (FsContext2): the caller's mapping.
struct FileState {
  ULONG pid;
  PVOID block;
  PMDL mdl;
  PVOID userAddress;
  ULONG size;
};

PDEVICE_OBJECT gDevice;
UNICODE_STRING gServiceKey;  // a copy of the registry path given at load
std::u16string* gServiceKeyText;

Extension* Ext(PDEVICE_OBJECT d) { return static_cast<Extension*>(d->DeviceExtension); }

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Cancel routine of queued requests; entered with the cancel spin lock held.
void CancelQueued(PDEVICE_OBJECT device, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  KIRQL irql;
  KeAcquireSpinLock(&Ext(device)->lock, &irql);
  RemoveEntryList(&irp->Tail.Overlay.ListEntry);
  KeReleaseSpinLock(&Ext(device)->lock, irql);
  Complete(irp, STATUS_CANCELLED, 0);
}

// Queues the request with the cancel routine, unless it is cancelled already.
NTSTATUS Queue(PDEVICE_OBJECT device, PIRP irp) {
  KIRQL irql;
  KeAcquireSpinLock(&Ext(device)->lock, &irql);
  IoSetCancelRoutine(irp, &CancelQueued);
  if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
    KeReleaseSpinLock(&Ext(device)->lock, irql);
    return Complete(irp, STATUS_CANCELLED, 0);
  }
  IoMarkIrpPending(irp);
  InsertTailList(&Ext(device)->reads, &irp->Tail.Overlay.ListEntry);
  KeReleaseSpinLock(&Ext(device)->lock, irql);
  return STATUS_PENDING;
}

// Moves buffered data into waiting reads; returns them for completion outside the lock.
void ServeReads(PDEVICE_OBJECT device) {
  LIST_ENTRY done;
  InitializeListHead(&done);
  KIRQL irql;
  KeAcquireSpinLock(&Ext(device)->lock, &irql);
  Extension* e = Ext(device);
  PLIST_ENTRY entry = e->reads.Flink;
  while (entry != &e->reads && !e->data->empty()) {
    PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
    entry = entry->Flink;
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    if (s->MajorFunction != IRP_MJ_READ) continue;
    if (!IoSetCancelRoutine(irp, nullptr)) continue;  // being cancelled
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    ULONG n = 0;
    auto* out = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    while (n < s->Parameters.Read.Length && !e->data->empty()) {
      out[n++] = e->data->front();
      e->data->pop_front();
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = n;
    InsertTailList(&done, &irp->Tail.Overlay.ListEntry);
  }
  KeReleaseSpinLock(&Ext(device)->lock, irql);
  while (!IsListEmpty(&done)) {
    PIRP irp = CONTAINING_RECORD(RemoveHeadList(&done), IRP, Tail.Overlay.ListEntry);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  }
}

void Unmap(FileState* f) {
  if (!f->mdl) return;
  if (f->userAddress) MmUnmapLockedPages(f->userAddress, f->mdl);
  IoFreeMdl(f->mdl);
  ExFreePoolWithTag(f->block, kTag);
  f->mdl = nullptr;
  f->block = nullptr;
  f->userAddress = nullptr;
}

struct WorkContext {
  PIRP irp;
  PIO_WORKITEM item;
};

// Runs at PASSIVE_LEVEL on a system worker thread.
void WorkRoutine(PDEVICE_OBJECT device, PVOID context) {
  auto* w = static_cast<WorkContext*>(context);
  PIRP irp = w->irp;
  const char16_t text[] = u"IoTest7";
  const UCHAR dump[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  const SIZE_T stringAt = offsetof(IO_ERROR_LOG_PACKET, DumpData) + sizeof(dump);
  const UCHAR size = static_cast<UCHAR>(stringAt + sizeof(text));
  auto* entry = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(device, size));
  if (entry) {
    entry->ErrorCode = kLogErrorCode;
    entry->UniqueErrorValue = kLogUniqueValue;
    entry->FinalStatus = static_cast<NTSTATUS>(0xC0000240);
    entry->MajorFunctionCode = IRP_MJ_DEVICE_CONTROL;
    entry->IoControlCode = IOCTL_WORK_ITEM;
    entry->SequenceNumber = 3;
    entry->DumpDataSize = sizeof(dump);
    std::memcpy(entry->DumpData, dump, sizeof(dump));
    entry->NumberOfStrings = 1;
    entry->StringOffset = static_cast<USHORT>(stringAt);
    std::memcpy(reinterpret_cast<UCHAR*>(entry) + stringAt, text, sizeof(text));
    IoWriteErrorLogEntry(entry);
  }
  IoFreeWorkItem(w->item);
  ExFreePoolWithTag(w, kTag);
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  const ULONG n = std::min(s->Parameters.DeviceIoControl.InputBufferLength,
                           s->Parameters.DeviceIoControl.OutputBufferLength);
  Complete(irp, STATUS_SUCCESS, n);
}

NTSTATUS DeviceControl(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  const ULONG in = s->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG out = s->Parameters.DeviceIoControl.OutputBufferLength;
  auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
  auto* f = static_cast<FileState*>(s->FileObject->FsContext2);
  switch (s->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_ECHO:
      if (out < in) return Complete(irp, STATUS_BUFFER_OVERFLOW, out);
      return Complete(irp, STATUS_SUCCESS, in);
    case IOCTL_FAIL_WITH_DATA:
      if (buffer) std::memset(buffer, 0xEE, out);
      return Complete(irp, STATUS_INVALID_PARAMETER, out);
    case IOCTL_OVERSTATE:
      if (buffer) std::memset(buffer, 0xAB, out);
      return Complete(irp, STATUS_SUCCESS, out + 100);
    case IOCTL_PEND:
      return Queue(device, irp);
    case IOCTL_COMPLETE_TWICE:
      Complete(irp, STATUS_SUCCESS, 0);
      return Complete(irp, STATUS_SUCCESS, 0);
    case IOCTL_WORK_ITEM: {
      auto* w = static_cast<WorkContext*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(WorkContext), kTag));
      w->irp = irp;
      w->item = IoAllocateWorkItem(device);
      IoMarkIrpPending(irp);
      IoQueueWorkItem(w->item, &WorkRoutine, DelayedWorkQueue, w);
      return STATUS_PENDING;
    }
    case IOCTL_MAP: {
      if (in < 4 || out < 8) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      if (f->mdl) return Complete(irp, STATUS_INVALID_DEVICE_STATE, 0);
      ULONG size;
      std::memcpy(&size, buffer, 4);
      if (size == 0 || size > (1u << 24)) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
      f->block = ExAllocatePoolWithTag(NonPagedPool, size, kTag);
      if (!f->block) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
      std::memset(f->block, 0, size);
      f->size = size;
      f->mdl = IoAllocateMdl(f->block, size, FALSE, FALSE, nullptr);
      MmBuildMdlForNonPagedPool(f->mdl);
      f->mdl->MdlFlags |= MDL_MAPPING_CAN_FAIL;
      f->userAddress = MmMapLockedPagesSpecifyCache(f->mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
      if (!f->userAddress) {
        Unmap(f);
        return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
      }
      ULONG64 address = reinterpret_cast<ULONG64>(f->userAddress);
      std::memcpy(buffer, &address, 8);
      return Complete(irp, STATUS_SUCCESS, 8);
    }
    case IOCTL_POKE: {
      if (in < 5) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      ULONG offset;
      std::memcpy(&offset, buffer, 4);
      if (!f->block || offset >= f->size) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
      static_cast<UCHAR*>(f->block)[offset] = buffer[4];
      return Complete(irp, STATUS_SUCCESS, 0);
    }
    case IOCTL_ADMIN_ONLY:
      if (!platform::io::CurrentProcess()->IsAdministrator()) return Complete(irp, STATUS_ACCESS_DENIED, 0);
      return Complete(irp, STATUS_SUCCESS, 0);
    case IOCTL_WHO: {
      platform::io::Process* p = platform::io::CurrentProcess();
      std::string name = p->ImageName();
      const ULONG need = 12 + static_cast<ULONG>(name.size()) + 1;
      if (out < need) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      ULONG values[3] = {static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(PsGetCurrentProcessId())), f->pid,
                         p->IsAdministrator() ? 1u : 0u};
      std::memcpy(buffer, values, 12);
      std::memcpy(buffer + 12, name.c_str(), name.size() + 1);
      return Complete(irp, STATUS_SUCCESS, need);
    }
    case IOCTL_STATS: {
      if (out < 24) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      ULONG64 values[3] = {platform::io::OpenFileObjects(), platform::io::PendingRequests(),
                           platform::io::OutstandingUserMappings()};
      std::memcpy(buffer, values, 24);
      return Complete(irp, STATUS_SUCCESS, 24);
    }
    case IOCTL_SIGNAL: {
      if (in < 8) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      ULONG64 value;
      std::memcpy(&value, buffer, 8);
      PVOID event = nullptr;
      NTSTATUS status = ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(value), EVENT_MODIFY_STATE,
                                                  *ExEventObjectType, UserMode, &event, nullptr);
      if (!NT_SUCCESS(status)) return Complete(irp, status, 0);
      KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
      ObDereferenceObject(event);
      return Complete(irp, STATUS_SUCCESS, 0);
    }
    case IOCTL_SET_VALUE: {
      if (in < 4) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      OBJECT_ATTRIBUTES oa;
      InitializeObjectAttributes(&oa, &gServiceKey, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
      HANDLE key;
      NTSTATUS status = ZwCreateKey(&key, KEY_ALL_ACCESS, &oa, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr);
      if (!NT_SUCCESS(status)) return Complete(irp, status, 0);
      UNICODE_STRING name;
      RtlInitUnicodeString(&name, u"IoTestValue");
      status = ZwSetValueKey(key, &name, 0, REG_DWORD, buffer, 4);
      ZwClose(key);
      return Complete(irp, status, 0);
    }
    case IOCTL_LEAK:
      ExAllocatePoolWithTag(NonPagedPool, 24, PoolTag("IoLk"));
      return Complete(irp, STATUS_SUCCESS, 0);
    default:
      return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

NTSTATUS Create(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  auto* f = static_cast<FileState*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(FileState), kTag));
  if (!f) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  *f = FileState{static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(PsGetCurrentProcessId())), nullptr, nullptr, nullptr, 0};
  s->FileObject->FsContext2 = f;
  return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS Read(PDEVICE_OBJECT device, PIRP irp) {
  NTSTATUS status = Queue(device, irp);
  if (status == STATUS_PENDING) ServeReads(device);
  return status;
}

NTSTATUS Write(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  const auto* in = static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer);
  KIRQL irql;
  KeAcquireSpinLock(&Ext(device)->lock, &irql);
  Ext(device)->data->insert(Ext(device)->data->end(), in, in + s->Parameters.Write.Length);
  KeReleaseSpinLock(&Ext(device)->lock, irql);
  ServeReads(device);
  return Complete(irp, STATUS_SUCCESS, s->Parameters.Write.Length);
}

NTSTATUS Cleanup(PDEVICE_OBJECT, PIRP irp) {
  auto* f = static_cast<FileState*>(IoGetCurrentIrpStackLocation(irp)->FileObject->FsContext2);
  Unmap(f);
  return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS Close(PDEVICE_OBJECT, PIRP irp) {
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  ExFreePoolWithTag(file->FsContext2, kTag);
  file->FsContext2 = nullptr;
  return Complete(irp, STATUS_SUCCESS, 0);
}

void Unload(PDRIVER_OBJECT) {
  UNICODE_STRING link;
  RtlInitUnicodeString(&link, u"\\DosDevices\\IoTest");
  IoDeleteSymbolicLink(&link);
  delete Ext(gDevice)->data;
  delete gServiceKeyText;
  gServiceKeyText = nullptr;
  IoDeleteDevice(gDevice);
  gDevice = nullptr;
}

}  // namespace

NTSTATUS TestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  gServiceKeyText = new std::u16string(registryPath->Buffer, registryPath->Length / 2);
  gServiceKey.Buffer = gServiceKeyText->data();
  gServiceKey.Length = gServiceKey.MaximumLength = registryPath->Length;
  UNICODE_STRING name, link;
  RtlInitUnicodeString(&name, u"\\Device\\IoTest");
  RtlInitUnicodeString(&link, u"\\DosDevices\\IoTest");
  NTSTATUS status = IoCreateDevice(driver, sizeof(Extension), &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &gDevice);
  if (!NT_SUCCESS(status)) return status;
  gDevice->Flags |= DO_BUFFERED_IO;
  Extension* e = Ext(gDevice);
  KeInitializeSpinLock(&e->lock);
  InitializeListHead(&e->reads);
  e->data = new std::deque<UCHAR>;
  status = IoCreateSymbolicLink(&link, &name);
  if (!NT_SUCCESS(status)) {
    delete e->data;
    IoDeleteDevice(gDevice);
    return status;
  }
  driver->MajorFunction[IRP_MJ_CREATE] = &Create;
  driver->MajorFunction[IRP_MJ_CLOSE] = &Close;
  driver->MajorFunction[IRP_MJ_CLEANUP] = &Cleanup;
  driver->MajorFunction[IRP_MJ_READ] = &Read;
  driver->MajorFunction[IRP_MJ_WRITE] = &Write;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = &DeviceControl;
  driver->DriverUnload = &Unload;
  gDevice->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

}  // namespace iotest
