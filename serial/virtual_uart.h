// The UART model of one COM port. It sits between the COM port device and the
// port's redirector (both UARTClients), owns the two channels that join them,
// holds the line settings (baud, framing, flow control, modem lines) and
// traces every change, drives the open state of the port (immediate or
// scheduled open, completion held until the server connection is negotiated,
// a close delay that keeps the connection for a quick re-open), publishes the
// port's activity, and runs the port's worker thread.
//
// The worker thread runs the port's TimerTable, which the redirector, its
// connection and its pipes share: every timer of one port fires on it, under
// the redirector's Lock. It also replays the setting calls and notifications
// that were posted because they arrived above PASSIVE_LEVEL.
#pragma once

#include <atomic>

#include "core/port_activity.h"
#include "core/port_status.h"
#include "core/sync.h"
#include "core/timer_table.h"
#include "serial/uart_channel.h"
#include "serial/uart_client.h"

enum UARTOpenState : ULONG {
  UART_CLOSED = 0,
  UART_OPENING = 1,         // the open runs now in the caller's thread
  UART_OPEN_SCHEDULED = 2,  // the open continues from the scheduled-open timer
  UART_OPEN = 3,
  UART_CLOSE_DELAY = 4,  // port closed, connection kept
  UART_RELEASED = 5,     // close delay ended and the redirector was told
};

enum UARTWorkerState : ULONG {
  WORKER_NONE = 0,
  WORKER_STARTING = 1,
  WORKER_RUNNING = 2,
  WORKER_STOPPING = 3,
};

// Work posted above PASSIVE_LEVEL; the worker replays it in the order of
// kPendingReplayOrder.
enum UARTPendingWork : ULONG {
  PENDING_PORT_TRANSMIT_READY = 0x4,
  PENDING_NET_TRANSMIT_READY = 0x8,
  PENDING_BAUD = 0x10,
  PENDING_LINE_CONTROL = 0x20,
  PENDING_FLUSH_TX = 0x40,
  PENDING_FLUSH_RX = 0x80,
  PENDING_FLOW_CONTROL = 0x100,
  PENDING_MODEM_LINES = 0x400,
  PENDING_XON_XOFF = 0x800,
  // The line word changed above PASSIVE_LEVEL and waits to be published.
  PENDING_LINE_STATE = 0x10000,
};

class VirtualUART : public TimerClient, public PortNameSource {
 public:
  static constexpr ULONG kPortNameSize = 128;
  static constexpr ULONG kDefaultCloseDelayMs = 8000;
  static constexpr ULONG kDeferredOpenLimitMs = 60000;
  static constexpr ULONG kIdleMs = 400;
  static constexpr ULONG kWorkerStartWaitMs = 2000;
  static constexpr KPRIORITY kWorkerPriority = 15;
  static constexpr ULONG kAuthPromptedAtOpen = 4;

  // portName: the device's link name ("COM" and the number).
  explicit VirtualUART(const WCHAR* portName);
  ~VirtualUART() override;

  // Worker thread: the UART's own timers (idle, scheduled open, close delay,
  // deferred-open limit).
  ULONG timeoutExpired(TimerSlot* handle, ULONG cookie) override;

  // The COM port end. AttachPort returns the transmit channel, or null when
  // the open failed at once (the port has then heard CompleteOpen).
  // PASSIVE_LEVEL or DISPATCH_LEVEL (an open above PASSIVE_LEVEL is scheduled).
  UARTChannel* AttachPort(UARTClient* port, ULONG delayMs);
  // PASSIVE_LEVEL.
  void Close(UARTClient* port);

  // The redirector end: the receive channel, or null when the attached port
  // refused it. DetachRedirector stops the worker thread (and waits for it)
  // before it lets go of the redirector. PASSIVE_LEVEL.
  UARTChannel* AttachRedirector(UARTClient* redirector);
  void DetachRedirector(UARTClient* redirector);

  // Setters: the call goes to the channel's sink at PASSIVE_LEVEL, inside its
  // Lock bracket; above PASSIVE_LEVEL the value is posted to the worker.
  void SetBaudRate(UARTChannel* channel, ULONG baud);
  void SetLineControl(UARTChannel* channel, ULONG dataBits, ULONG parity, ULONG stopCode);
  void SetFlowControl(UARTChannel* channel, ULONG flow);
  void SetXonXoff(UARTChannel* channel, ULONG request);
  void SetModemLines(UARTChannel* channel, ULONG value, ULONG mask);
  void FlushRX(UARTChannel* channel);
  void FlushTX(UARTChannel* channel);
  void NotifySource(UARTChannel* channel, ULONG reason);

  // Data moved through a channel (PASSIVE_LEVEL, under the sink's Lock).
  void NoteActivity(UARTChannel* channel, ULONG bytes);
  // From the redirector with its receive channel: the outcome of the
  // connection attempt. Any thread at PASSIVE_LEVEL.
  void ReportConnectionStatus(UARTChannel* channel, ULONG status);

  bool CheckDeferredPortOpen();
  void ReadPortCloseDelay();
  bool NeedsCredentialPrompt();
  bool GetPortCredentials(char* user, LONG userSize, char* password, LONG passwordSize);
  // A text line in the port's trace. PASSIVE_LEVEL.
  void Trace(const char* text);

  bool StartThread();
  // Stops the worker; with wait, returns once the thread has ended (never
  // waits when called on the worker itself).
  bool StopThread(bool wait);

  TimerTable& Table() { return table_; }
  const char* PortName() const { return portName_; }
  UARTChannel& ReceiveChannel() { return receive_; }
  UARTChannel& TransmitChannel() { return transmit_; }
  UARTChannel& OtherChannel(const UARTChannel& channel) { return &channel == &receive_ ? transmit_ : receive_; }
  // The status binding stores the port's activity writer here (null: none).
  PortActivity** StatusPublisherSlot() { return &publisher_; }
  void SetStatusPublisher(PortActivity* publisher) { publisher_ = publisher; }

  // PortNameSource, for the activity writer.
  const char* StatusPortName() override { return portName_; }
  ULONG StatusLineState() override { return LineWord(); }

  // Snapshots under the lock.
  ULONG LineWord();
  ULONG Baud();
  ULONG DataBits();
  ULONG Parity();
  ULONG StopCode();
  ULONG FlowBits();
  ULONG CloseDelay();
  UARTOpenState OpenState();
  UARTWorkerState WorkerState();
  bool OnWorkerThread() const;

  // Called by each worker thread before it signals its start; null outside
  // tests, which use it to hold a worker back.
  static void (*workerStartHook)();

 private:
  UARTChannel* Open(UARTClient* port, ULONG delayMs);
  bool OpenStep(bool fresh, bool fromOpen);
  void FailOpen(bool redirectorOpened);
  UARTClient* DetachPort();
  void PublishLineState();
  void CancelTimer(TimerSlot** handle);
  void ArmTimer(TimerSlot** handle, ULONG ms, ULONG cookie);
  struct IdleWatch;
  void ArmIdle(IdleWatch& watch, TimerSlot** handle, ULONG ms);
  bool IdleExpired(IdleWatch& watch, TimerSlot** handle);
  void PublishActive(IdleWatch& watch, bool toPort, ULONG bytes);
  void PublishIdle(IdleWatch& watch, bool toPort);
  // Opened or Closed, which clear both activity flags of the port's record.
  void PublishOpenState(bool open);
  void TraceSettings();
  void TraceFlow(ULONG previous, ULONG flow);
  void TraceLines(ULONG value, ULONG mask);
  static bool AtPassive() { return KeGetCurrentIrql() == PASSIVE_LEVEL; }
  void Post(ULONG work);
  void SetDrainedMark(ULONG value);
  bool CreateWorker();
  void ReplayPending();

  static void WorkerMain(PVOID context);
  void WorkerLoop();

  TimerTable table_;
  char portName_[kPortNameSize];
  UARTChannel receive_;   // network to port
  UARTChannel transmit_;  // port to network
  UARTClient* redirector_ = nullptr;
  UARTClient* port_ = nullptr;

  SpinLock lock_;
  ULONG lineWord_ = 0;
  ULONG baud_ = 9600;
  ULONG dataBits_ = 8;
  ULONG parity_ = 'N';
  ULONG stopCode_ = 1;
  ULONG flowBits_ = 0;

  ULONG postedBaud_ = 0;
  ULONG postedDataBits_ = 0;
  ULONG postedParity_ = 0;
  ULONG postedStopCode_ = 0;
  ULONG postedFlow_ = 0;
  ULONG postedXonXoff_ = 0;
  ULONG postedModemValue_ = 0;
  ULONG postedModemMask_ = 0;
  ULONG pendingWork_ = 0;

  PortActivity* publisher_ = nullptr;
  // The idle timer of a direction is armed by the first data after a quiet
  // spell; while data keeps coming its callback moves it on to 400 ms after
  // the last data, so a busy line does not wake the worker for every chunk.
  struct IdleWatch {
    std::atomic<ULONG> last{0};       // GetTickMs of the last data
    std::atomic<bool> armed{false};   // the timer is set or its callback runs
    std::atomic<bool> shown{false};   // published active (under activityMutex_)
  };
  // Orders the active and idle publications of both directions, so that a
  // busy line is published active once, not for every chunk.
  MutexHolder activityMutex_ = nullptr;
  IdleWatch rxIdle_;
  IdleWatch txIdle_;
  TimerSlot* rxIdleTimer_ = nullptr;
  TimerSlot* txIdleTimer_ = nullptr;
  TimerSlot* scheduledOpenTimer_ = nullptr;
  TimerSlot* closeDelayTimer_ = nullptr;
  TimerSlot* deferredLimitTimer_ = nullptr;

  ULONG closeDelay_ = kDefaultCloseDelayMs;
  ULONG deferredOpen_ = 0;
  ULONG connectionStatus_ = 0;
  UARTOpenState openState_ = UART_CLOSED;
  UARTWorkerState workerState_ = WORKER_NONE;

  bool scheduledFresh_ = false;  // the scheduled open is a fresh one
  PKTHREAD thread_ = nullptr;     // referenced thread object of the last worker
  std::atomic<PKTHREAD> workerThread_{nullptr};  // the running worker, for OnWorkerThread
  KEVENT startEvent_;             // notification event
};
