#include "control/credential_broker.h"

#include <cstdio>
#include <cstring>
#include <thread>

#include "core/debug_trace.h"
#include "core/secure_wipe.h"
#include "serial/serial_device.h"

namespace {

constexpr char kTimeoutMessage[] = "Timeout waiting for credentials; using empty strings";

ULONG CommandLength(ULONG command) {
  switch (command) {
    case RTCIOCTL_ENABLEPROMPT: return 12;
    case RTCIOCTL_GETNEXTPROMPT:
    case RTCIOCTL_GETNEXTCANCEL: return 56;
    case RTCIOCTL_CREDENTIALS: return kRtcCommandLength;
    default: return 0;
  }
}

ULONG InputLength(PIRP irp) { return IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.InputBufferLength; }
ULONG OutputLength(PIRP irp) {
  return IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
}

// Copies a fixed text field; a field without a NUL gives a text of its full
// length, which the port refuses as too long.
void CopyText(char (&to)[65], const UCHAR* from) {
  std::memcpy(to, from, 64);
  to[64] = 0;
}

void PortNameOf(LONG unit, char* to, size_t size) {
  std::snprintf(to, size, "COM%u", static_cast<ULONG>(unit) + 1);
}

}  // namespace

// ---- requests -------------------------------------------------------------------------

RTCRequest::RTCRequest(RealTimeCredentialsBroker* o, LONG u, ULONG64 id)
    : owner(o), unit(u), requestId(id), timer(&RTCRequest::Timeout, this) {
  InitializeListHead(&link);
  InitializeCallbackWorkItem(&workItem, &RTCRequest::CallCredentialsResponse, this);
}

// Timer DPC, DISPATCH_LEVEL.
void RTCRequest::Timeout(PVOID self) {
  auto* r = static_cast<RTCRequest*>(self);
  RealTimeCredentialsBroker* b = r->owner;
  b->lock_.Lock();
  if (r->staleDpcs > 0) {
    // The timer was stopped while this DPC was already due.
    --r->staleDpcs;
    b->lock_.Unlock();
    RealTimeCredentialsBroker::Release(r);
    return;
  }
  r->timerSet = false;
  if (r->where == Where::Pending) {
    RealTimeCredentialsBroker::Unlink(r);
    ++r->references;
    b->Append(r, &b->cancels_, Where::Cancel);
    b->cancelQueue_.CompleteCurrent(false);  // releases the lock
  } else if (r->where == Where::Prompt) {
    RealTimeCredentialsBroker::Unlink(r);
    b->lock_.Unlock();
  } else {
    b->lock_.Unlock();
    return;
  }
  b->timeoutWork_.fetch_add(1);
  ExQueueWorkItem(&r->workItem.item, DelayedWorkQueue);
}

// System worker, PASSIVE_LEVEL.
void RTCRequest::CallCredentialsResponse(CallbackWorkItem*, PVOID self) {
  auto* r = static_cast<RTCRequest*>(self);
  if (auto* port = dynamic_cast<ZVSerialDevice*>(r->owner->control_->FindSerialDevice(r->unit))) {
    char name[32];
    PortNameOf(r->unit, name, sizeof(name));
    debugTrace->Write(3, name, sizeof(kTimeoutMessage) - 1, kTimeoutMessage);
    port->CredentialsResponse(r->requestId, "", "");
  }
  RealTimeCredentialsBroker* b = r->owner;
  RealTimeCredentialsBroker::Release(r);
  b->timeoutWork_.fetch_sub(1);
}

// ---- queues ---------------------------------------------------------------------------

RealTimeCredentialsBroker::EnableQueue::EnableQueue(RealTimeCredentialsBroker* broker)
    : IrpQueue(&broker->lock_, false, true, broker) {
  SetExclusive(true);
}

// The registration stays pending until the prompter cancels it.
int RealTimeCredentialsBroker::EnableQueue::StartIo(PIRP irp) {
  Lock();
  SetCancelRoutine(irp);
  if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) == CancelRoutine) {
    Unlock();
    IoAcquireCancelSpinLock(&irp->CancelIrql);
    Cancel(irp);
    return 0;
  }
  Unlock();
  return 0;
}

RealTimeCredentialsBroker::DeliveryQueue::DeliveryQueue(RealTimeCredentialsBroker* broker, LIST_ENTRY* list,
                                                        bool prompts)
    : IrpQueue(&broker->lock_, false, true, broker), broker_(broker), list_(list), prompts_(prompts) {}

int RealTimeCredentialsBroker::DeliveryQueue::StartIo(PIRP irp) {
  Lock();
  if (CurrentIrp() != irp) {  // delivered before it got here
    Unlock();
    return 0;
  }
  if (!IsListEmpty(list_)) {
    CompleteCurrent(true);
    return 0;
  }
  SetCancelRoutine(irp);
  if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) == CancelRoutine) {
    Unlock();
    IoAcquireCancelSpinLock(&irp->CancelIrql);
    Cancel(irp);
    return 0;
  }
  Unlock();
  return 0;
}

// Lock held on entry (any IRQL up to DISPATCH_LEVEL); released.
void RealTimeCredentialsBroker::DeliveryQueue::CompleteCurrent(bool ownsCurrent) {
  if (IsListEmpty(list_)) {
    Unlock();
    return;
  }
  PIRP irp = CurrentIrp();
  if (!irp) {
    Unlock();
    return;
  }
  if (!ownsCurrent && !ClearCancelRoutine(irp)) return;  // being cancelled; the lock is released
  auto* r = CONTAINING_RECORD(list_->Flink, RTCRequest, link);
  auto* b = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
  std::memset(b + 12, 0, 36);
  PortNameOf(r->unit, reinterpret_cast<char*>(b + 12), 32);
  std::memcpy(b + 48, &r->requestId, sizeof(ULONG64));
  ULONG in = InputLength(irp), out = OutputLength(irp);
  irp->IoStatus.Information = in < out ? in : out;
  irp->IoStatus.Status = STATUS_SUCCESS;
  Unlink(r);
  bool release = false;
  if (prompts_) {
    StopTimer(r);
    SetTimer(r, broker_->pendingTimeout_);
    broker_->Append(r, &broker_->pending_, RTCRequest::Where::Pending);
  } else {
    release = true;
  }
  Unlock();
  if (release) Release(r);
  NextIrp(irp, IO_NO_INCREMENT);
}

// ---- the broker -----------------------------------------------------------------------

RealTimeCredentialsBroker::RealTimeCredentialsBroker(ControlDevice* control)
    : control_(control),
      enableQueue_(this),
      promptQueue_(this, &prompts_, true),
      cancelQueue_(this, &cancels_, false) {
  InitializeListHead(&prompts_);
  InitializeListHead(&cancels_);
  InitializeListHead(&pending_);
}

// At unload (PASSIVE_LEVEL): no timer of a listed request fires any more, the
// time-outs already due and their answers finish, then the listed requests go.
RealTimeCredentialsBroker::~RealTimeCredentialsBroker() {
  lock_.Lock();
  for (LIST_ENTRY* list : {&prompts_, &pending_, &cancels_})
    for (PLIST_ENTRY e = list->Flink; e != list; e = e->Flink) StopTimer(CONTAINING_RECORD(e, RTCRequest, link));
  lock_.Unlock();
  KeFlushQueuedDpcs();
  while (timeoutWork_.load() != 0) std::this_thread::yield();
  DropList(&prompts_);
  DropList(&pending_);
  DropList(&cancels_);
}

void RealTimeCredentialsBroker::DropList(LIST_ENTRY* list) {
  while (!IsListEmpty(list)) {
    auto* r = CONTAINING_RECORD(list->Flink, RTCRequest, link);
    Unlink(r);
    delete r;
  }
}

void RealTimeCredentialsBroker::Append(RTCRequest* r, LIST_ENTRY* list, RTCRequest::Where where) {
  InsertTailList(list, &r->link);
  r->where = where;
}

void RealTimeCredentialsBroker::Unlink(RTCRequest* r) {
  RemoveEntryList(&r->link);
  InitializeListHead(&r->link);
  r->where = RTCRequest::Where::None;
}

void RealTimeCredentialsBroker::StopTimer(RTCRequest* r) {
  if (!r->timerSet) return;
  r->timerSet = false;
  if (!r->timer.Cancel()) {
    // Its DPC is already due and drops the reference taken here.
    ++r->staleDpcs;
    ++r->references;
  }
}

void RealTimeCredentialsBroker::SetTimer(RTCRequest* r, ULONG seconds) {
  r->timer.Set(seconds * 1000);
  r->timerSet = true;
}

void RealTimeCredentialsBroker::Release(RTCRequest* r) {
  RealTimeCredentialsBroker* b = r->owner;
  b->lock_.Lock();
  bool last = --r->references == 0;
  b->lock_.Unlock();
  if (last) delete r;
}

RTCRequest* RealTimeCredentialsBroker::Find(LIST_ENTRY* list, ULONG64 requestId, LONG unit, bool anyUnit) {
  for (PLIST_ENTRY e = list->Flink; e != list; e = e->Flink) {
    auto* r = CONTAINING_RECORD(e, RTCRequest, link);
    if (r->requestId == requestId && (anyUnit || r->unit == unit)) return r;
  }
  return nullptr;
}

NTSTATUS RealTimeCredentialsBroker::Prompt(LONG unit, ULONG64 requestId) {
  auto* r = new RTCRequest(this, unit, requestId);
  if (!r) return STATUS_NO_MEMORY;
  lock_.Lock();
  if (!enableQueue_.CurrentIrp()) {
    lock_.Unlock();
    delete r;
    return STATUS_UNSUCCESSFUL;
  }
  // Only the first waiting prompt runs the fetch time-out.
  if (IsListEmpty(&prompts_)) SetTimer(r, promptTimeout_);
  Append(r, &prompts_, RTCRequest::Where::Prompt);
  promptQueue_.CompleteCurrent(false);
  return STATUS_SUCCESS;
}

NTSTATUS RealTimeCredentialsBroker::CancelPrompt(LONG unit, ULONG64 requestId) {
  lock_.Lock();
  if (RTCRequest* r = Find(&pending_, requestId, unit, false)) {
    StopTimer(r);
    Unlink(r);
    Append(r, &cancels_, RTCRequest::Where::Cancel);
    cancelQueue_.CompleteCurrent(false);
    return STATUS_SUCCESS;
  }
  if (RTCRequest* r = Find(&prompts_, requestId, unit, false)) {
    Unlink(r);
    StopTimer(r);
    lock_.Unlock();
    Release(r);
    return STATUS_SUCCESS;
  }
  lock_.Unlock();
  return STATUS_INVALID_PARAMETER;
}

bool RealTimeCredentialsBroker::IsPrompter(PIRP irp) {
  lock_.Lock();
  PIRP enable = enableQueue_.CurrentIrp();
  bool prompter =
      enable && IoGetCurrentIrpStackLocation(enable)->FileObject == IoGetCurrentIrpStackLocation(irp)->FileObject;
  lock_.Unlock();
  return prompter;
}

NTSTATUS RealTimeCredentialsBroker::Handle(PIRP irp) {
  auto* b = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
  ULONG in = InputLength(irp);
  if (!b || in <= 11) return STATUS_INVALID_PARAMETER;
  ULONG command;
  std::memcpy(&command, b + 4, 4);
  ULONG exact = CommandLength(command);
  if (exact == 0 || in != exact) return STATUS_INVALID_PARAMETER;
  switch (command) {
    case RTCIOCTL_ENABLEPROMPT:
      return enableQueue_.QueueIrp(irp);
    case RTCIOCTL_GETNEXTPROMPT:
      if (!IsPrompter(irp)) return STATUS_ACCESS_DENIED;
      return promptQueue_.QueueIrp(irp);
    case RTCIOCTL_GETNEXTCANCEL:
      if (!IsPrompter(irp)) return STATUS_ACCESS_DENIED;
      return cancelQueue_.QueueIrp(irp);
    default:
      if (!IsPrompter(irp)) return STATUS_ACCESS_DENIED;
      return Credentials(b);
  }
}

NTSTATUS RealTimeCredentialsBroker::Credentials(UCHAR* b) {
  ULONG64 id;
  std::memcpy(&id, b + 48, sizeof(id));
  lock_.Lock();
  RTCRequest* r = Find(&pending_, id, 0, true);
  if (!r) {
    lock_.Unlock();
    return STATUS_INVALID_PARAMETER;
  }
  StopTimer(r);
  Unlink(r);
  lock_.Unlock();
  char name[37];
  std::memcpy(name, b + 12, 36);
  name[36] = 0;
  NTSTATUS status = STATUS_INVALID_PARAMETER;
  // The answer goes only to the port whose open the request is.
  auto* port = dynamic_cast<ZVSerialDevice*>(control_->FindSerialDeviceByName(name));
  if (port && port->Unit() == r->unit) {
    char user[65], password[65];
    CopyText(user, b + 56);
    CopyText(password, b + 120);
    status = port->CredentialsResponse(id, user, password);
    SecureWipe(password, sizeof(password));
    SecureWipe(user, sizeof(user));
  }
  Release(r);
  return status;
}
