// I/O work items over the executive's system work queue.
#include "platform/io/workitem.h"

#include "platform/io/internal.h"
#include "platform/ke/pool.h"

struct IO_WORKITEM {
  WORK_QUEUE_ITEM item;
  PDEVICE_OBJECT device;
  PIO_WORKITEM_ROUTINE routine;
  PVOID context;
  std::atomic<bool> queued;
};

namespace {
constexpr ULONG kTag = PoolTag("IoWk");

void Run(PVOID parameter) {
  auto* w = static_cast<IO_WORKITEM*>(parameter);
  PDEVICE_OBJECT device = w->device;
  PIO_WORKITEM_ROUTINE routine = w->routine;
  PVOID context = w->context;
  w->queued.store(false);
  routine(device, context);  // may free the item
  platform::io::DereferenceDevice(platform::io::BlockOf(device));
}
}  // namespace

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT deviceObject) {
  void* p = ExAllocatePoolWithTag(NonPagedPool, sizeof(IO_WORKITEM), kTag);
  if (!p) return nullptr;
  auto* w = new (p) IO_WORKITEM{};
  w->device = deviceObject;
  return w;
}

void IoFreeWorkItem(PIO_WORKITEM item) {
  if (!item) return;
  if (item->queued.load()) PlatformBugCheck("IoFreeWorkItem of work item %p that is still queued", item);
  item->~IO_WORKITEM();
  ExFreePoolWithTag(item, kTag);
}

void IoQueueWorkItem(PIO_WORKITEM item, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE queueType, PVOID context) {
  if (item->queued.exchange(true)) PlatformBugCheck("IoQueueWorkItem of work item %p that is already queued", item);
  item->routine = routine;
  item->context = context;
  platform::io::ReferenceDevice(platform::io::BlockOf(item->device));
  ExInitializeWorkItem(&item->item, &Run, item);
  ExQueueWorkItem(&item->item, queueType);
}
