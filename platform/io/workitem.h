// I/O work items: a routine run at PASSIVE_LEVEL on a system worker thread
// with the device object kept alive until it has run.
#pragma once

#include "platform/io/io.h"

struct IO_WORKITEM;
using PIO_WORKITEM = IO_WORKITEM*;
using PIO_WORKITEM_ROUTINE = void (*)(PDEVICE_OBJECT deviceObject, PVOID context);

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT deviceObject);
// Freeing an item that is queued and has not run yet stops the process.
void IoFreeWorkItem(PIO_WORKITEM item);
// Queuing an item that is already queued stops the process.
void IoQueueWorkItem(PIO_WORKITEM item, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE queueType, PVOID context);
