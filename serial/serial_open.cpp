// Opening and closing a COM port: one open at a time, owned by the file
// object that made it; the special opener "rundll32.exe"; an open that stays
// pending (as the current wait) until the UART completes it; credential
// prompts; close, clean-up and the end of a failed or abandoned open.
#include <cstring>
#include <string>

#include "core/registry_settings.h"
#include "core/secure_wipe.h"
#include "platform/io/descriptor_reserve.h"
#include "platform/io/process.h"
#include "serial/connection_status.h"
#include "serial/serial_device.h"

namespace {

bool EqualsIgnoringCase(const char* a, const char* b) {
  for (; *a != 0 && *b != 0; ++a, ++b) {
    char x = *a >= 'A' && *a <= 'Z' ? static_cast<char>(*a + 32) : *a;
    char y = *b >= 'A' && *b <= 'Z' ? static_cast<char>(*b + 32) : *b;
    if (x != y) return false;
  }
  return *a == *b;
}

PFILE_OBJECT FileOf(PIRP irp) { return IoGetCurrentIrpStackLocation(irp)->FileObject; }

}  // namespace

NTSTATUS GetProcessImageName(ULONG processId, char* buffer, LONG size) {
  if (buffer == nullptr || size <= 0) return STATUS_INVALID_PARAMETER;
  buffer[0] = 0;
  platform::io::Process* current = platform::io::CurrentProcess();
  std::string name = current != nullptr && current->ProcessId() == processId ? current->ImageName()
                                                                              : platform::io::ImageNameOfPid(processId);
  if (name.empty()) {
    if (processId != 0) return STATUS_NOT_FOUND;
    name = "Idle";
  }
  if (static_cast<LONG>(name.size()) >= size) return STATUS_INFO_LENGTH_MISMATCH;
  std::memcpy(buffer, name.c_str(), name.size() + 1);
  return STATUS_SUCCESS;
}

// A request that no handle of this port may make now: the port was removed
// (STATUS_DEVICE_REMOVED: every handle of a removed port, and the handle
// that held it until that handle is closed), or another handle owns the
// open (STATUS_ACCESS_DENIED). STATUS_SUCCESS otherwise.
NTSTATUS ZVSerialDevice::Refusal(PIRP irp) {
  if (disabled_) return kRemovedStatus;
  openLock_.Lock();
  bool removed = removedOwner_ != nullptr && removedOwner_ == FileOf(irp);
  bool other = open_ && owner_ != FileOf(irp);
  openLock_.Unlock();
  return removed ? kRemovedStatus : other ? STATUS_ACCESS_DENIED : STATUS_SUCCESS;
}

bool ZVSerialDevice::OwnsOpen(PIRP irp) {
  openLock_.Lock();
  bool mine = open_ && owner_ == FileOf(irp);
  openLock_.Unlock();
  return mine;
}

void ZVSerialDevice::WipeCredentials() {
  SecureWipe(user_, sizeof(user_));
  SecureWipe(password_, sizeof(password_));
}

// PASSIVE_LEVEL.
NTSTATUS ZVSerialDevice::Create(PIRP irp) {
  char image[kImageNameSize];
  GetProcessImageName(static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(PsGetCurrentProcessId())), image,
                      sizeof(image));
  bool special = EqualsIgnoringCase(image, "rundll32.exe");
  bool answerAtOnce = special && uart_.CheckDeferredPortOpen();
  // An open connects the port (or makes it listen): the host's descriptors,
  // of which users' opens take none of those kept for the host and its
  // administrators.
  if (!answerAtOnce && !platform::io::RequestMayOpenSocket("opening COM" + std::to_string(unit_ + 1)))
    return Complete(irp, STATUS_TOO_MANY_OPENED_FILES, 0);

  // The check and the mark are one step: two opens never both get the port.
  openLock_.Lock();
  if (disabled_) {
    openLock_.Unlock();
    return Complete(irp, STATUS_NO_SUCH_DEVICE, 0);
  }
  if (open_) {
    openLock_.Unlock();
    return Complete(irp, STATUS_ACCESS_DENIED, 0);
  }
  if (answerAtOnce) {
    openLock_.Unlock();
    return Complete(irp, STATUS_SUCCESS, 0);  // neither attached nor marked open
  }
  open_ = true;
  owner_ = FileOf(irp);
  ULONG generation = ++openGeneration_;
  openLock_.Unlock();

  ULONG delay = special ? kSpecialOpenDelayMs : 0;
  ResetForOpen();

  NTSTATUS status = STATUS_SUCCESS;
  if (delay == 0) {
    // The wait of the last open may still be on its way out.
    waitLock_.Lock();
    bool busy = currentWait_ != nullptr;
    waitLock_.Unlock();
    if (busy) KeFlushQueuedDpcs();
    waitLock_.Lock();
    busy = currentWait_ != nullptr;
    waitLock_.Unlock();
    if (busy) {
      EndOpen(false);
      return Complete(irp, STATUS_ACCESS_DENIED, 0);
    }
    waitLock_.Lock();
    waitMask_ = kOpenEvent;
    eventWord_ = 0;
    waitLock_.Unlock();
    status = waitQueue_.QueueIrp(irp);  // becomes the current wait until the open completes
  }

  bool prompted = false;
  if (uart_.NeedsCredentialPrompt()) {
    LARGE_INTEGER counter = KeQueryPerformanceCounter(nullptr);
    ULONG64 id = static_cast<ULONG64>(counter.QuadPart);
    if (id == 0) id = 1;  // 0 means "no prompt"
    openLock_.Lock();
    requestId_ = id;
    awaitingCredentials_ = true;
    openLock_.Unlock();
    RealTimeCredentials* broker = control_ != nullptr ? control_->Credentials() : nullptr;
    prompted = broker != nullptr && NT_SUCCESS(broker->Prompt(unit_, id));
    if (!prompted) {
      openLock_.Lock();
      requestId_ = 0;
      awaitingCredentials_ = false;
      openLock_.Unlock();
    }
  }
  if (!prompted) Attach(delay, generation);

  if (delay != 0) return Complete(irp, STATUS_SUCCESS, 0);
  return status;
}

// The reset of a new open (its owner is marked already).
void ZVSerialDevice::ResetForOpen() {
  ULONG alwaysPend = 0;
  bool havePend = ReadGlobalDword("AlwaysPendReads", &alwaysPend, 0);
  ULONG preserve = 1, purge = 0xFFFFFFFF;
  ReadGlobalDword("PreserveEventWord", &preserve, 1);
  ReadGlobalDword("PurgeMask", &purge, 0xFFFFFFFF);

  receiveLock_.Lock();
  stats_ = {};
  readPos_ = nullptr;
  readRemaining_ = readRequested_ = readRemainingAtCancel_ = 0;
  escapeChar_ = 0;
  fifo_.Clear();
  receiveLock_.Unlock();

  transmitLock_.Lock();
  writePos_ = nullptr;
  writeRemaining_ = writeRemainingAtCompletion_ = 0;
  cancelRequested_ = writeDone_ = false;
  completionStatus_ = STATUS_SUCCESS;
  immediate_.Clear();
  transmitLock_.Unlock();

  waitLock_.Lock();
  waitMask_ = 0;
  eventWord_ = 0;
  errorWord_ = 0;
  openStatus_ = STATUS_ACCESS_DENIED;
  preserveEventWord_ = preserve;
  waitLock_.Unlock();

  if (havePend) readQueue_.alwaysPendReads = alwaysPend != 0;
  purgeMask_ = purge;
  handflow_.XonLimit = 0;
  handflow_.XoffLimit = 0;
  baud_ = 9600;
  lineControl_ = 0x1A;

  openLock_.Lock();
  requestId_ = 0;
  awaitingCredentials_ = false;
  openLock_.Unlock();
  WipeCredentials();
}

// Attaches the port to its UART for the open of this generation.
void ZVSerialDevice::Attach(ULONG delayMs, ULONG generation) {
  // Set before the attach: an immediate open completes inside AttachPort,
  // and the application may write as soon as it has its handle.
  transmit_ = &uart_.TransmitChannel();
  UARTChannel* channel = uart_.AttachPort(this, delayMs);
  if (channel == nullptr) {
    openLock_.Lock();
    bool same = openGeneration_ == generation;
    openLock_.Unlock();
    if (same) transmit_ = nullptr;
  }
}

// Any IRQL up to DISPATCH_LEVEL.
void ZVSerialDevice::CompleteOpen(ULONG connectionStatus) {
  NTSTATUS status = ConnectionStatusToOpenStatus(connectionStatus);
  waitLock_.Lock();
  bool pending = (waitMask_ & kOpenEvent) != 0;
  openStatus_ = status;
  eventWord_ |= kOpenEvent;
  eventWord_ &= waitMask_;
  bool fire = eventWord_ != 0 && currentWait_ != nullptr;
  waitLock_.Unlock();
  // A failed open, or one whose port the UART let go: nothing of this
  // session may carry data any more.
  if (!NT_SUCCESS(status) && (pending || uart_.TransmitChannel().Source() != this)) transmit_ = nullptr;
  if (!NT_SUCCESS(status) && pending && fire) EndOpenLater();
  if (fire) KeInsertQueueDpc(&waitDpc_, nullptr, nullptr);
}

// Ends the open that failed or was abandoned, from PASSIVE_LEVEL.
void ZVSerialDevice::EndOpenLater() {
  if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
    EndOpen(true);
    return;
  }
  if (!endOpenQueued_.exchange(true)) ExQueueWorkItem(&endOpenItem_.item, DelayedWorkQueue);
}

void ZVSerialDevice::EndOpenWorkItem(CallbackWorkItem*, PVOID context) {
  auto* self = static_cast<ZVSerialDevice*>(context);
  self->EndOpen(true);
  self->endOpenQueued_ = false;  // the destructor waits for this
}

// PASSIVE_LEVEL: detaches the port, withdraws a prompt still open, and only
// then lets another open in.
void ZVSerialDevice::EndOpen(bool cancelPrompt) {
  openLock_.Lock();
  ULONG64 id = requestId_;
  bool awaiting = awaitingCredentials_;
  requestId_ = 0;
  awaitingCredentials_ = false;
  openLock_.Unlock();
  if (cancelPrompt && id != 0 && awaiting) {
    RealTimeCredentials* broker = control_ != nullptr ? control_->Credentials() : nullptr;
    if (broker != nullptr) broker->CancelPrompt(unit_, id);
  }
  uart_.Close(this);
  transmit_ = nullptr;
  WipeCredentials();
  receiveLock_.Lock();
  totalDue_ = 0;
  readTotalTimer_.Cancel();  // left set by the open's last reads
  receiveLock_.Unlock();
  openLock_.Lock();
  open_ = false;
  owner_ = nullptr;
  ++openGeneration_;
  openLock_.Unlock();
}

// PASSIVE_LEVEL, from the broker's work item.
NTSTATUS ZVSerialDevice::CredentialsResponse(ULONG64 requestId, const char* user, const char* password) {
  openLock_.Lock();
  bool match = requestId != 0 && requestId == requestId_ && awaitingCredentials_ && open_;
  openLock_.Unlock();
  if (!match) return STATUS_ACCESS_DENIED;
  if (user == nullptr || password == nullptr || strnlen(user, kCredentialSize) >= kCredentialSize ||
      strnlen(password, kCredentialSize) >= kCredentialSize)
    return STATUS_INVALID_PARAMETER;

  openLock_.Lock();
  match = requestId == requestId_ && awaitingCredentials_ && open_;
  ULONG generation = openGeneration_;
  if (match) {
    requestId_ = 0;  // an id answers once
    awaitingCredentials_ = false;
    std::memcpy(user_, user, strlen(user) + 1);
    std::memcpy(password_, password, strlen(password) + 1);
  }
  openLock_.Unlock();
  if (!match) return STATUS_ACCESS_DENIED;
  Attach(0, generation);
  return STATUS_SUCCESS;
}

// PASSIVE_LEVEL, for the redirector's login set-up.
bool ZVSerialDevice::GetCredentials(char* user, LONG userSize, char* password, LONG passwordSize) {
  if (user == nullptr || password == nullptr) return false;
  openLock_.Lock();
  LONG userLength = static_cast<LONG>(strnlen(user_, kCredentialSize));
  LONG passwordLength = static_cast<LONG>(strnlen(password_, kCredentialSize));
  bool fits = userLength < userSize && passwordLength < passwordSize;
  if (fits) {
    std::memcpy(user, user_, static_cast<size_t>(userLength) + 1);
    std::memcpy(password, password_, static_cast<size_t>(passwordLength) + 1);
  }
  openLock_.Unlock();
  return fits;
}

// PASSIVE_LEVEL. Only the handle that owns the open ends it.
NTSTATUS ZVSerialDevice::Close(PIRP irp) {
  if (OwnsOpen(irp)) EndOpen(true);
  openLock_.Lock();
  if (removedOwner_ == FileOf(irp)) removedOwner_ = nullptr;  // the address may come back as another handle
  openLock_.Unlock();
  return Complete(irp, STATUS_SUCCESS, 0);
}

// PASSIVE_LEVEL. Ends the requests of this handle; the session's current
// requests and buffer only when the handle owns the open.
NTSTATUS ZVSerialDevice::CleanUp(PIRP irp) {
  PFILE_OBJECT file = FileOf(irp);
  readQueue_.CleanUp(file);
  writeQueue_.CleanUp(file);
  waitQueue_.CleanUp(file);
  if (OwnsOpen(irp)) {
    ULONG remaining = 0, seq = 0;
    if (CancelCurrentRead(&remaining, &seq)) CompleteRead(STATUS_CANCELLED, remaining, seq);
    AbortClaimedWrite();
    if (CancelCurrentWrite(&remaining, &seq)) CompleteWrite(STATUS_CANCELLED, remaining, seq);
    CancelWait();
    receiveLock_.Lock();
    fifo_.Clear();
    receiveLock_.Unlock();
    KeFlushQueuedDpcs();  // the cancelled wait is complete before the handle goes
  }
  return Complete(irp, STATUS_SUCCESS, 0);
}
