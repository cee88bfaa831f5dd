// One virtual COM port as applications see it: the device "CSSerial<unit>"
// with the link "COM<unit+1>" and its SERIALCOMM entry, one open at a time,
// the read, write and wait queues with the serial time-out rules, and the
// serial I/O control requests. It owns the port's VirtualUART and the
// redirector that the factory builds on it, and it is the COM port end of
// UARTClient.
//
// The engines live in their own files: open and close (serial_open.cpp),
// receive and read (serial_read.cpp), transmit (serial_write.cpp), waits
// (serial_wait.cpp), modem status (serial_modem.cpp), the control requests
// (serial_ioctl*.cpp), file information and flush (serial_file_info.cpp).
//
// Locks: the open lock guards the open mark and its owner; the receive lock
// the receive buffer, the current read and the received-data settings; the
// transmit lock the current write, its flags and the immediate-character
// ring; the wait lock the wait mask, event word, open status, current wait,
// modem-status image and error word. None of them is held while a UART
// client is called, and no two are held together except the read-dispatch
// lock, which is taken first.
#pragma once

#include <atomic>
#include <thread>

#include "core/device_timer.h"
#include "core/irp_queue.h"
#include "core/ring_buffer.h"
#include "core/run_work_item.h"
#include "core/status_tables.h"
#include "core/sync.h"
#include "platform/ke/pool.h"
#include "serial/kit_device.h"
#include "serial/port_redirector.h"
#include "serial/receive_fifo.h"
#include "serial/serial_control.h"
#include "serial/serial_ioctl.h"
#include "serial/virtual_uart.h"

class ZVSerialDevice;

// A queue of the port's requests. A started request that is cancelled is
// handed to its engine (CancelCurrent), which ends it and completes it
// through CompleteCurrent; requests are numbered so that a late completion
// never reaches the request after them.
class SerialQueue : public IrpQueue {
 public:
  explicit SerialQueue(ZVSerialDevice* device) : IrpQueue(true, true, device), device_(device) {}

  // Called without the queue lock, at DISPATCH_LEVEL, for the request that became current.
  int StartIo(PIRP irp) final;
  // Entered with the cancel spin lock held.
  void Cancel(PIRP irp) override;

  // Completes the current request when it is number seq (0: whichever is
  // current) with Information = its length - remaining. False when there
  // was no such request. Any IRQL up to DISPATCH_LEVEL.
  bool CompleteCurrent(NTSTATUS status, ULONG remaining, ULONG seq, CCHAR boost);
  // Installs the cancel routine on the current request number seq; a cancel
  // that came first is handed to the engine at once.
  void ArmCancel(PIRP irp, ULONG seq);
  // Takes the current request out of the queue without completing it and
  // starts the next one.
  void Detach(PIRP irp);
  // The number of the current request, 0 when none.
  ULONG CurrentSeq();

  static ULONG SeqOf(PIRP irp) { return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(irp->Tail.Overlay.DriverContext[1])); }

 protected:
  virtual void Start(PIRP irp, ULONG seq) = 0;
  virtual void CancelCurrent(PIRP irp, ULONG seq) {}
  virtual ULONG RequestLength(PIRP irp) { return 0; }
  // The status the request completes with, given the bytes it carries.
  virtual NTSTATUS FinalStatus(NTSTATUS status, ULONG_PTR information) { return status; }
  ZVSerialDevice* device_;

 private:
  ULONG nextSeq_ = 0;
  bool started_ = false;     // the current request reached its engine
  bool armed_ = false;       // its cancel routine was installed
  bool cancelSeen_ = false;  // its cancellation reached the engine
  PIRP orphan_ = nullptr;    // completed while its cancel routine was running
};

class SerialReadQueue : public SerialQueue {
 public:
  using SerialQueue::SerialQueue;
  bool alwaysPendReads = false;

 protected:
  void Start(PIRP irp, ULONG seq) override;
  void CancelCurrent(PIRP irp, ULONG seq) override;
  ULONG RequestLength(PIRP irp) override;
  // A read that ends early keeps the bytes it received: buffered output
  // reaches the caller only with a success status.
  NTSTATUS FinalStatus(NTSTATUS status, ULONG_PTR information) override {
    return status == STATUS_CANCELLED && information != 0 ? STATUS_SUCCESS : status;
  }
};

class SerialWriteQueue : public SerialQueue {
 public:
  using SerialQueue::SerialQueue;

 protected:
  void Start(PIRP irp, ULONG seq) override;
  void CancelCurrent(PIRP irp, ULONG seq) override;
  ULONG RequestLength(PIRP irp) override;
};

class SerialWaitQueue : public SerialQueue {
 public:
  using SerialQueue::SerialQueue;

 protected:
  void Start(PIRP irp, ULONG seq) override;
};

class ZVSerialDevice : public KitDevice, public UARTClient {
 public:
  static constexpr ULONG kMaxBaud = 528000;
  static constexpr ULONG kMinBaud = 10;
  static constexpr ULONG kValidWaitMask = 0x17FF;
  static constexpr ULONG kOpenEvent = 0x80000000;
  static constexpr ULONG kSpecialOpenDelayMs = 200;
  static constexpr ULONG kImmediateRingSize = 40;
  static constexpr ULONG kImmediatePass = 64;
  // The most the pump hands the channel at once when it adds the next
  // waiting write's first bytes to the current write's last ones.
  static constexpr ULONG kGatherLimit = 8192;
  static constexpr ULONG kCredentialSize = 64;
  static constexpr ULONG kImageNameSize = 256;

  // Check ConstructionStatus before use; a failed device is deleted.
  ZVSerialDevice(SerialControl* control, RedirectorFactory* factory, LONG unit);
  ~ZVSerialDevice() override;

  LONG Unit() const { return unit_; }
  bool Disabled() const { return disabled_; }
  bool IsOpen() const { return open_; }
  // The status of a request on a handle whose port was removed under it.
  static constexpr NTSTATUS kRemovedStatus = STATUS_DEVICE_REMOVED;
  bool notListed = false;  // used by the port list update

  // Port list changes. PASSIVE_LEVEL.
  void enable();
  void disable();

  // Dispatch.
  NTSTATUS Create(PIRP irp) override;
  NTSTATUS Close(PIRP irp) override;
  NTSTATUS Read(PIRP irp) override;
  NTSTATUS Write(PIRP irp) override;
  NTSTATUS QueryInformation(PIRP irp) override;
  NTSTATUS SetInformation(PIRP irp) override;
  NTSTATUS FlushBuffers(PIRP irp) override;
  NTSTATUS DeviceControl(PIRP irp) override;
  NTSTATUS CleanUp(PIRP irp) override;

  // The credential broker's answer for the open that asked. PASSIVE_LEVEL.
  NTSTATUS CredentialsResponse(ULONG64 requestId, const char* user, const char* password);

  // Port end of UARTClient.
  LONG ReceiveData(const UCHAR* bytes, LONG length) override;
  LONG TransmitReady(ULONG reason) override;
  void SetBaudRate(ULONG baud) override;
  void SetLineControl(ULONG dataBits, ULONG parity, ULONG stopCode) override;
  void SetModemLines(ULONG value, ULONG mask) override;
  void ReportCommErrors(ULONG errors) override;
  bool PortOpen(VirtualUART*) override { return true; }
  bool PortClose(VirtualUART*) override { return true; }
  bool PortReopen(VirtualUART*) override { return true; }
  void DetachUART() override;
  void CompleteOpen(ULONG connectionStatus) override;
  bool SupportsDeferredOpen() override { return false; }
  bool SupportsCredentialPrompt() override { return false; }
  bool GetCredentials(char* user, LONG userSize, char* password, LONG passwordSize) override;

  VirtualUART& Uart() { return uart_; }
  UARTClient* Redirector() { return redirector_; }
  PortStatusBinding* StatusBinding() { return binding_; }
  UARTChannel* TransmitChannel() const { return transmit_.load(std::memory_order_acquire); }
  // The port has a session: its transmit channel is set and the UART still has it as the source.
  bool Attached() const {
    UARTChannel* channel = TransmitChannel();
    return channel != nullptr && channel->Source() == this;
  }
  ULONG64 PendingCredentialRequest() const { return requestId_; }
  ULONG ReceivedCount();

  // The engines' entry points used by the queues.
  void ReadStart(PIRP irp, ULONG seq);
  void ReadCancel(ULONG seq);
  void WriteStart(PIRP irp, ULONG seq);
  void WriteCancel(ULONG seq);
  void WaitStart(PIRP irp);

  // The SERIALCOMM value of the unit. PASSIVE_LEVEL.
  NTSTATUS AddDeviceMapEntry();
  NTSTATUS RemoveDeviceMapEntry();

 private:
  friend class SerialQueue;

  // ---- open (serial_open.cpp)
  NTSTATUS Refusal(PIRP irp);
  bool OwnsOpen(PIRP irp);
  void ResetForOpen();
  void Attach(ULONG delayMs, ULONG generation);
  void EndOpen(bool cancelPrompt);
  void EndOpenLater();
  static void EndOpenWorkItem(CallbackWorkItem* item, PVOID context);
  void WipeCredentials();

  // ---- read (serial_read.cpp)
  NTSTATUS ReadDispatch(PIRP irp);
  NTSTATUS ReadNow(PIRP irp);
  bool StartRead(PIRP irp, ULONG seq);
  ULONG StoreReceived(const UCHAR* bytes, ULONG length, ULONG minimumRoom);
  bool CancelCurrentRead(ULONG* remaining, ULONG* seq);
  void QueueReadComplete(NTSTATUS status, ULONG remaining, ULONG seq);
  void CompleteRead(NTSTATUS status, ULONG remaining, ULONG seq);
  void StartReadTimers(ULONG remaining, ULONG seq);
  bool CheckReadInterval();
  void NoteDrained();
  // The read path has room: the redirector delivers what it holds.
  void NotifyRoom(UARTChannel* channel);
  static void ReadCompleteDpc(PKDPC, PVOID context, PVOID a1, PVOID a2);
  static void StartReadTimersDpc(PKDPC, PVOID context, PVOID a1, PVOID a2);
  static void ReadTotalTimeout(PVOID owner);
  static void ReadIntervalPoll(PVOID owner);

  // ---- write (serial_write.cpp)
  enum class PumpPass { Idle, NotAttached, Moved };
  // taken: bytes that went with the write before it (see ClaimNextWrite).
  bool StartWrite(const UCHAR* buffer, ULONG length, ULONG seq, ULONG taken = 0, bool aborted = false);
  bool SendPending(LONG* moved);
  // Under the transmit lock, at PASSIVE_LEVEL, for a current write of
  // `remaining` bytes: the next waiting write, claimed, when its bytes could
  // go in the same delivery; null otherwise.
  PIRP ClaimNextWrite(UARTChannel* channel, ULONG remaining);
  // The current write's rest and the claimed write's first bytes in one
  // buffer; *length is their count. Null when no buffer can be had.
  const UCHAR* Gather(const UCHAR* position, ULONG remaining, PIRP ahead, ULONG* length);
  // A purge or clean-up: a claimed write that has not started ends
  // cancelled when it starts, unless all its bytes went already.
  void AbortClaimedWrite();
  // *again: another pass was asked for while this one ran.
  PumpPass PumpOnce(LONG* moved, bool* again);
  void EndWriteLocked(NTSTATUS status, NTSTATUS* outStatus, ULONG* remaining, ULONG* seq);
  void CompleteWrite(NTSTATUS status, ULONG remaining, ULONG seq);
  bool CancelCurrentWrite(ULONG* remaining, ULONG* seq);
  void StartWriteTimer(ULONG length, ULONG seq);
  void QueueWriteComplete(NTSTATUS status, ULONG remaining, ULONG seq);
  NTSTATUS QueueImmediateChar(UCHAR c);
  ULONG BytesLeftToWrite();
  static void WriteCompleteDpc(PKDPC, PVOID context, PVOID a1, PVOID a2);
  static void StartWriteTimerDpc(PKDPC, PVOID context, PVOID a1, PVOID a2);
  static void WriteTotalTimeout(PVOID owner);

  // ---- waits (serial_wait.cpp)
  void SetWaitMask(ULONG mask);
  void WaitOnMask(PIRP irp);
  void CompleteWait();
  void CancelCurrentWait(PIRP irp);
  void CancelWait();
  bool ReclaimWaitIrp(PIRP irp, bool routineInstalled);
  void RaiseEvents(ULONG events);
  void KickWait();
  static void WaitCancelRoutine(PDEVICE_OBJECT device, PIRP irp);
  static void WaitDpc(PKDPC, PVOID context, PVOID, PVOID);

  // ---- modem status (serial_modem.cpp)
  void SetOutputLines(ULONG mask);
  void ClearOutputLines(ULONG mask);

  // ---- control requests (serial_ioctl*.cpp)
  NTSTATUS IoctlSetBaudRate(const SERIAL_BAUD_RATE& request);
  NTSTATUS IoctlSetLineControl(const SERIAL_LINE_CONTROL& request);
  void IoctlGetLineControl(SERIAL_LINE_CONTROL* answer);
  NTSTATUS IoctlSetChars(const SERIAL_CHARS& request);
  NTSTATUS IoctlSetHandflow(const SERIAL_HANDFLOW& request);
  void IoctlSetTimeouts(const SERIAL_TIMEOUTS& request);
  SERIAL_TIMEOUTS Timeouts();
  NTSTATUS IoctlLsrMstInsert(UCHAR escape);
  NTSTATUS IoctlImmediateChar(UCHAR c);
  ULONG IoctlGetModemStatus();
  void IoctlGetCommStatus(SERIAL_STATUS* answer);
  void IoctlGetProperties(SERIAL_COMMPROP* answer);
  NTSTATUS IoctlPurge(ULONG bits);
  NTSTATUS QueueInWriteQueue(PIRP irp);

  // ---- identity and owned objects
  LONG unit_;
  SerialControl* control_;
  RedirectorFactory* factory_;
  UARTClient* redirector_ = nullptr;
  PortStatusBinding* binding_ = nullptr;
  std::atomic<UARTChannel*> transmit_{nullptr};
  WCHAR deviceMapName_[32] = {};
  WCHAR portName_[16] = {};

  // ---- open state (open lock)
  SpinLock openLock_;
  std::atomic<bool> disabled_{true};
  std::atomic<bool> open_{false};
  PFILE_OBJECT owner_ = nullptr;
  // The handle that held the port when it was removed: its requests keep
  // failing with STATUS_DEVICE_REMOVED, even once the port is back, until
  // it is closed.
  PFILE_OBJECT removedOwner_ = nullptr;
  ULONG openGeneration_ = 0;
  NTSTATUS openStatus_ = STATUS_ACCESS_DENIED;  // wait lock
  CallbackWorkItem endOpenItem_ = {};
  std::atomic<bool> endOpenQueued_{false};

  // ---- credentials of the current open
  ULONG64 requestId_ = 0;
  bool awaitingCredentials_ = false;
  char user_[kCredentialSize] = {};
  char password_[kCredentialSize] = {};

  // ---- settings
  // Set by the ioctl while reads and writes run on other threads: copied
  // under their own lock (taken inside any other), see Timeouts.
  SpinLock timeoutsLock_;
  SERIAL_TIMEOUTS timeouts_ = {};
  std::atomic<LONGLONG> interval100ns_{0};
  std::atomic<LONGLONG> pollPeriod100ns_{10000};
  ULONG baud_ = 9600;
  SERIAL_HANDFLOW handflow_ = {};
  SERIAL_CHARS chars_ = {};
  UCHAR lineControl_ = 0x1A;
  UCHAR escapeChar_ = 0;
  UCHAR holdReasons_ = 0;
  UCHAR handshakeMask_ = 0;
  ULONG purgeMask_ = 0xFFFFFFFF;
  ULONG preserveEventWord_ = 1;
  SERIALPERF_STATS stats_ = {};

  // ---- queues, DPCs and timers
  SerialReadQueue readQueue_{this};
  SerialWriteQueue writeQueue_{this};
  SerialWaitQueue waitQueue_{this};
  KDPC waitDpc_ = {};
  KDPC readCompleteDpc_ = {};
  KDPC writeCompleteDpc_ = {};
  KDPC startReadTimersDpc_ = {};
  KDPC startWriteTimerDpc_ = {};
  DeviceTimer readIntervalTimer_{&ZVSerialDevice::ReadIntervalPoll, this};
  DeviceTimer readTotalTimer_{&ZVSerialDevice::ReadTotalTimeout, this};
  DeviceTimer writeTotalTimer_{&ZVSerialDevice::WriteTotalTimeout, this};

  // ---- receive (receive lock)
  SpinLock receiveLock_;
  SpinLock readDispatchLock_;
  ReceiveFifo fifo_;
  UCHAR* readPos_ = nullptr;
  ULONG readRemaining_ = 0;
  ULONG readRequested_ = 0;
  ULONG readRemainingAtCancel_ = 0;
  ULONG readSeq_ = 0;
  ULONG readTimerSeq_ = 0;
  LONGLONG lastCheckTime_ = 0;
  ULONG remainingAtLastCheck_ = 0;
  ULONGLONG readTotal_ = 0;
  // The current read's total time-out, as an interrupt time (0: none), and
  // the time for which the total timer is set (0: not set). The timer is
  // set once for a run of reads: a read that ends leaves it set, and when
  // it fires before the current read's time it sets itself again for it.
  ULONGLONG readDeadline_ = 0;
  ULONGLONG totalDue_ = 0;
  bool intervalSet_ = false;  // the interval timer polls for the current read
  // The thread inside the read dispatch (under its lock), or none: a read
  // it cancels needs no notice to the redirector, which Read gave already.
  std::atomic<std::thread::id> readDispatchThread_{};

  // ---- transmit (transmit lock)
  SpinLock transmitLock_;
  KMUTEX writeMutex_ = {};
  const UCHAR* writePos_ = nullptr;
  ULONG writeRemaining_ = 0;
  ULONG writeRemainingAtCompletion_ = 0;
  ULONG writeSeq_ = 0;
  ULONG writeTimerSeq_ = 0;
  bool pumpRunning_ = false;
  bool pumpAgain_ = false;  // asked for while a pass ran: that pass runs once more
  bool cancelRequested_ = false;
  bool writeDone_ = false;
  NTSTATUS completionStatus_ = STATUS_SUCCESS;
  ULONGLONG writeTotal_ = 0;
  UCHAR immediateStorage_[kImmediateRingSize] = {};
  RingBuffer immediate_;
  // The waiting write claimed by the pump, the bytes of it that the channel
  // took with the current write's, and whether it was aborted meanwhile.
  PIRP aheadIrp_ = nullptr;
  ULONG aheadTaken_ = 0;
  bool aheadAborted_ = false;
  // kGatherLimit bytes from the first gather on; only the running pump uses it.
  static constexpr ULONG kGatherTag = PoolTag("Ddk ");
  UCHAR* gather_ = nullptr;

  // ---- waits and modem status (wait lock)
  SpinLock waitLock_;
  ULONG waitMask_ = 0;
  ULONG eventWord_ = 0;
  PIRP currentWait_ = nullptr;
  bool waitRoutineInstalled_ = false;
  ULONG modemStatus_ = 0x30;
  ULONG errorWord_ = 0;

  // Last, so that it goes first: its destructor still calls DetachUART.
  VirtualUART uart_;
};

// The image name of a process ("rundll32.exe"), at most size - 1
// characters; STATUS_INFO_LENGTH_MISMATCH with an empty buffer when it does
// not fit. PASSIVE_LEVEL.
NTSTATUS GetProcessImageName(ULONG processId, char* buffer, LONG size);
