// I/O requests: dispatch to the driver, completion (exactly once, with the
// buffered-I/O copy back), cancellation and the cancel spin lock.
#include <algorithm>
#include <cstring>
#include <deque>
#include <new>

#include "platform/io/internal.h"

namespace platform::io {

std::atomic<long> gPendingRequests{0};

namespace {
KSPIN_LOCK gCancelLock = 0;

NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT, PIRP irp) {
  irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}
}  // namespace

PDRIVER_DISPATCH DefaultDispatch() { return &InvalidDeviceRequest; }

IrpBlock* BlockOf(PIRP irp) { return reinterpret_cast<IrpBlock*>(irp); }

// Finished IRPs stay readable for a while, so that a driver that completes
// one again is caught by its completed mark rather than by chance. Only a
// block that has left the quarantine serves a new request. The quarantine
// is split into shards so that threads issuing requests on different ports
// do not meet on one lock; each thread keeps to one shard.
namespace {
struct alignas(64) Quarantine {
  std::mutex lock;
  std::deque<IrpBlock*> blocks;
  std::vector<IrpBlock*> spare;  // out of quarantine, for new requests
  ~Quarantine() {
    for (IrpBlock* b : blocks) delete b;
    for (IrpBlock* b : spare) delete b;
  }
};
constexpr SIZE_T kQuarantineShards = 8;
constexpr SIZE_T kQuarantined = 256 / kQuarantineShards;
constexpr SIZE_T kSpare = 256 / kQuarantineShards;
Quarantine gQuarantine[kQuarantineShards];
std::atomic<unsigned> gNextShard{0};

Quarantine& MyQuarantine() {
  thread_local unsigned shard =
      gNextShard.fetch_add(1, std::memory_order_relaxed) % kQuarantineShards;
  return gQuarantine[shard];
}
}  // namespace

IrpBlock* AllocateIrpBlock() {
  IrpBlock* block = nullptr;
  {
    Quarantine& q = MyQuarantine();
    std::lock_guard<std::mutex> hold(q.lock);
    if (!q.spare.empty()) {
      block = q.spare.back();
      q.spare.pop_back();
    }
  }
  if (!block) return new (std::nothrow) IrpBlock;
  block->~IrpBlock();
  return new (block) IrpBlock;
}

void ReleaseIrp(IrpBlock* block) {
  if (block->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  std::vector<UCHAR>().swap(block->systemBuffer);  // the memory itself, not only its contents
  IrpBlock* old = nullptr;
  {
    Quarantine& q = MyQuarantine();
    std::lock_guard<std::mutex> hold(q.lock);
    q.blocks.push_back(block);
    if (q.blocks.size() > kQuarantined) {
      old = q.blocks.front();
      q.blocks.pop_front();
      if (q.spare.size() < kSpare) {
        q.spare.push_back(old);
        old = nullptr;
      }
    }
  }
  delete old;
}

NTSTATUS Dispatch(DeviceBlock* device, IrpBlock* block) {
  PIRP irp = &block->irp;
  block->stack.DeviceObject = &device->device;
  irp->Tail.Overlay.CurrentStackLocation = &block->stack;
  irp->Tail.Overlay.Thread = KeGetCurrentThread();
  PDRIVER_OBJECT driver = device->device.DriverObject;
  if (!driver) {
    // The driver has gone: only the ends of a file object are answered.
    UCHAR major = block->stack.MajorFunction;
    bool ends = major == IRP_MJ_CLEANUP || major == IRP_MJ_CLOSE;
    irp->IoStatus.Status = ends ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE;
    irp->IoStatus.Information = 0;
    NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
  }
  PDRIVER_DISPATCH routine = driver->MajorFunction[block->stack.MajorFunction];
  if (!routine) routine = &InvalidDeviceRequest;
  KIRQL before = KeGetCurrentIrql();
  NTSTATUS status = routine(&device->device, irp);
  if (KeGetCurrentIrql() != before)
    PlatformBugCheck("dispatch routine for major function 0x%x returned at IRQL %u, entered at %u",
                     block->stack.MajorFunction, KeGetCurrentIrql(), before);
  return status;
}

}  // namespace platform::io

using namespace platform::io;

void IoCompleteRequest(PIRP irp, CCHAR priorityBoost) {
  (void)priorityBoost;
  IrpBlock* block = BlockOf(irp);
  if (block->completed.exchange(1, std::memory_order_acq_rel) != 0)
    KeBugCheckEx(MULTIPLE_IRP_COMPLETE_REQUESTS, reinterpret_cast<ULONG_PTR>(irp), 0, 0, 0);
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) PlatformBugCheck("IoCompleteRequest above DISPATCH_LEVEL");
  if (__atomic_load_n(&irp->CancelRoutine, __ATOMIC_SEQ_CST) != nullptr)
    PlatformBugCheck("IRP %p completed with its cancel routine still set", static_cast<void*>(irp));
  if (block->driverAllocated) return;  // the driver frees it with IoFreeIrp

  const NTSTATUS status = irp->IoStatus.Status;
  if (status == STATUS_PENDING) PlatformBugCheck("IRP %p completed with STATUS_PENDING", static_cast<void*>(irp));
  Completion c{status, irp->IoStatus.Information, nullptr, 0};
  if (block->buffered && (NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW)) {
    SIZE_T n = std::min<SIZE_T>({static_cast<SIZE_T>(c.information), block->outputLength, block->systemBuffer.size()});
    c.output = block->systemBuffer.data();
    c.outputLength = n;
  }
  FileBlock* file = block->file;
  if (file) {
    std::lock_guard<std::mutex> hold(file->lock);
    if (block->inPending) {
      RemoveEntryList(&block->pending.entry);
      block->inPending = false;
      gPendingRequests.fetch_sub(1);
    }
  }
  if (block->callerDone) {
    if (c.outputLength > 0 && block->callerOutput) std::memcpy(block->callerOutput, c.output, c.outputLength);
    block->callerDone(block->callerContext, block->callerContext2, c.status, c.information);
    block->callerDone = nullptr;
  }
  if (block->done) block->done(c);
  block->done = nullptr;
  // The request's buffer goes with its completion; a driver has no business
  // in it afterwards.
  std::vector<UCHAR>().swap(block->systemBuffer);
  ReleaseIrp(block);
  if (file) DereferenceFile(file);
}

NTSTATUS IoCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp) {
  return Dispatch(BlockOf(deviceObject), BlockOf(irp));
}

BOOLEAN IoCancelIrp(PIRP irp) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  irp->Cancel = TRUE;
  PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
  if (!routine) {
    IoReleaseCancelSpinLock(irql);
    return FALSE;
  }
  irp->CancelIrql = irql;
  routine(IoGetCurrentIrpStackLocation(irp)->DeviceObject, irp);  // releases the cancel spin lock
  return TRUE;
}

void IoAcquireCancelSpinLock(PKIRQL irql) { KeAcquireSpinLock(&gCancelLock, irql); }
void IoReleaseCancelSpinLock(KIRQL irql) { KeReleaseSpinLock(&gCancelLock, irql); }

BOOLEAN IoIs32bitProcess(PIRP irp) {
  (void)irp;
  return FALSE;
}

PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN chargeQuota) {
  (void)stackSize;
  (void)chargeQuota;
  IrpBlock* block = AllocateIrpBlock();
  if (!block) return nullptr;
  block->driverAllocated = true;
  block->irp.Size = sizeof(IRP);
  block->irp.StackCount = 1;
  block->irp.CurrentLocation = 1;
  block->irp.Tail.Overlay.CurrentStackLocation = &block->stack;
  block->irp.IoStatus.Status = STATUS_SUCCESS;
  return &block->irp;
}

void IoFreeIrp(PIRP irp) {
  if (!irp) return;
  IrpBlock* block = BlockOf(irp);
  if (!block->driverAllocated) PlatformBugCheck("IoFreeIrp of an IRP the I/O manager owns");
  ReleaseIrp(block);
}
