// The worker thread of a port: runs the port's TimerTable (the UART's own
// timers, both pacers', and every timer of the redirector, its connection and
// its pipes) under the redirector's Lock, and replays the calls posted above
// PASSIVE_LEVEL. It exists from the first fresh open until the close delay
// has ended.
#include "platform/ke/ob.h"
#include "serial/virtual_uart.h"

void (*VirtualUART::workerStartHook)() = nullptr;

bool VirtualUART::OnWorkerThread() const {
  PKTHREAD worker = workerThread_.load(std::memory_order_acquire);
  return worker != nullptr && worker == KeGetCurrentThread();
}

// Called by Open only. PASSIVE_LEVEL (a thread cannot be created above it).
bool VirtualUART::StartThread() {
  lock_.Lock();
  if (workerState_ == WORKER_NONE) {
    workerState_ = WORKER_STARTING;
    lock_.Unlock();
    KeClearEvent(&startEvent_);
    if (CreateWorker()) {
      LARGE_INTEGER timeout;
      timeout.QuadPart = -static_cast<LONGLONG>(kWorkerStartWaitMs) * 10000;
      KeWaitForSingleObject(&startEvent_, Executive, KernelMode, FALSE, &timeout);
      KeClearEvent(&startEvent_);
    }
    lock_.Lock();
  } else if (workerState_ == WORKER_STOPPING) {
    workerState_ = WORKER_RUNNING;  // the thread has not left yet and carries on
  }
  bool running = workerState_ == WORKER_STARTING || workerState_ == WORKER_RUNNING;
  lock_.Unlock();
  return running;
}

bool VirtualUART::CreateWorker() {
  HANDLE handle = nullptr;
  PVOID object = nullptr;
  bool created = AtPassive() &&
                 NT_SUCCESS(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, WorkerMain, this));
  if (created) {
    created = NT_SUCCESS(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &object,
                                                   nullptr)) &&
              object != nullptr;
    ZwClose(handle);
  }
  if (!created) {
    lock_.Lock();
    workerState_ = WORKER_NONE;
    lock_.Unlock();
    return false;
  }
  KeSetPriorityThread(static_cast<PKTHREAD>(object), kWorkerPriority);
  if (thread_ != nullptr) ObDereferenceObject(thread_);  // an earlier worker, ended or ending
  thread_ = static_cast<PKTHREAD>(object);
  return true;
}

bool VirtualUART::StopThread(bool wait) {
  lock_.Lock();
  if (workerState_ == WORKER_NONE) {
    lock_.Unlock();
    return false;
  }
  if (workerState_ == WORKER_STARTING || workerState_ == WORKER_RUNNING) workerState_ = WORKER_STOPPING;
  bool stopping = workerState_ == WORKER_STOPPING;
  PKTHREAD thread = thread_;
  lock_.Unlock();
  WakeTimerThread(this);
  if (wait && thread != nullptr && !OnWorkerThread())
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
  return stopping;
}

void VirtualUART::WorkerMain(PVOID context) {
  static_cast<VirtualUART*>(context)->WorkerLoop();
  PsTerminateSystemThread(STATUS_SUCCESS);
}

// The worker thread. The pass that fires the due timers also says how long
// the next sleep is; a wake-up looks at the slots once more before it takes
// the redirector's Lock. Its state and the work posted to it are looked at
// after every pass and before every sleep (see TimerTable::Wake).
void VirtualUART::WorkerLoop() {
  workerThread_.store(KeGetCurrentThread(), std::memory_order_release);
  if (workerStartHook != nullptr) workerStartHook();
  KeSetEvent(&startEvent_, 0, FALSE);
  ULONG next = table_.NextDue();
  for (;;) {
    while (next == 0 && WorkerState() == WORKER_RUNNING) {
      // Every timer of the port runs under the redirector's Lock.
      UARTClientLock lock(transmit_.Sink());
      next = table_.FireDueAndNext();
    }

    lock_.Lock();
    if (workerState_ != WORKER_STARTING && workerState_ != WORKER_RUNNING) break;  // leaves with the lock held
    workerState_ = WORKER_RUNNING;
    bool replay = pendingWork_ != 0;
    lock_.Unlock();
    if (replay) {
      ReplayPending();
      next = table_.NextDue();
      continue;
    }

    ULONG t0 = GetTickMs();
    table_.Sleep(next);
    if (GetTickMs() < t0) Trace("Timer Rollover");
    next = table_.NextDue();
  }
  if (workerState_ == WORKER_STOPPING) workerState_ = WORKER_NONE;
  workerThread_.store(nullptr, std::memory_order_release);
  lock_.Unlock();
}
