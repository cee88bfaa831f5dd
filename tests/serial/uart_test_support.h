// The two ends the UART tests attach: a small redirector of our own (a kernel
// mutex as its Lock, a timer of its own on the port's table, recorded line
// settings) and a COM port end (recorded open results, a pending write it
// feeds into the transmit channel when told to), a trace reader that reads
// the port's trace back, and registry numbers set for a test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/debug_trace.h"
#include "core/port_activity.h"
#include "core/sync.h"
#include "core/timer_table.h"
#include "platform/ke/clock.h"
#include "platform/reg/host.h"
#include "serial/connection_status.h"
#include "serial/virtual_uart.h"

namespace uarttest {

struct TraceLine {
  ULONG kind;
  std::string port;
  std::string data;
};

// A trace reader of the driver's trace registry, read back as a user-mode
// tool reads its buffer.
class TraceReader {
 public:
  TraceReader() {
    buffer_ = debugTrace->AddReader(1u << 20, this);
    EXPECT_NE(buffer_, nullptr);
  }
  ~TraceReader() { debugTrace->RemoveReader(this); }
  TraceReader(const TraceReader&) = delete;
  TraceReader& operator=(const TraceReader&) = delete;

  // Parsed from a copy taken under the trace's lock: the port's threads
  // write records meanwhile.
  std::vector<TraceLine> Lines() const {
    std::vector<TraceLine> out;
    std::vector<UCHAR> copy;
    if (buffer_ == nullptr || !debugTrace->CopyReader(const_cast<TraceReader*>(this), &copy)) return out;
    const UCHAR* area = copy.data() + trace::kHeaderSize;
    ULONG at = 0;
    while (at + trace::kRecordHeader <= buffer_->Capacity()) {
      ULONG kind = U32(area + at);
      if (kind == TRACE_MARKER) break;
      ULONG length = U32(area + at + 28);
      std::string name(reinterpret_cast<const char*>(area + at + 20), 8);
      out.push_back({kind, name.c_str(), std::string(reinterpret_cast<const char*>(area + at + 32), length)});
      at += TraceBuffer::RecordSize(at, length);
    }
    return out;
  }
  // The text lines, in order.
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (auto& l : Lines())
      if (l.kind == TRACE_TEXT) out.push_back(l.data);
    return out;
  }
  bool HasText(const std::string& text) const {
    for (auto& t : Texts())
      if (t == text) return true;
    return false;
  }
  std::vector<TraceLine> Data(ULONG kind) const {
    std::vector<TraceLine> out;
    for (auto& l : Lines())
      if (l.kind == kind) out.push_back(l);
    return out;
  }
  void Clear() { debugTrace->ResetReader(this); }

 private:
  static ULONG U32(const UCHAR* p) {
    ULONG v;
    std::memcpy(&v, p, 4);
    return v;
  }
  TraceBuffer* buffer_ = nullptr;
};

// Settings: an empty registry with the global and ports keys, and numbers
// set in them.
inline void ResetSettings() {
  platform::reg::Clear();
  std::string error;
  EXPECT_TRUE(platform::reg::LoadText("Windows Registry Editor Version 5.00\n"
                                      "[HKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\Zorvane\\Comstrand\\4.0]\n"
                                      "[HKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\Zorvane\\Comstrand\\Ports]\n",
                                      "settings.reg", &error))
      << error;
}
inline void SetNumber(const std::string& port, const std::string& name, ULONG value) {
  char number[16];
  std::snprintf(number, sizeof(number), "%08x", value);
  std::string key = port.empty() ? "4.0" : "Ports\\" + port;
  std::string text = "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\Zorvane\\Comstrand\\" +
                     key + "]\n\"" + name + "\"=dword:" + number + "\n";
  std::string error;
  EXPECT_TRUE(platform::reg::LoadText(text, "settings.reg", &error)) << error;
}
inline void SetGlobalNumber(const std::string& name, ULONG value) { SetNumber("", name, value); }

// Whether the calling thread holds a kernel mutex.
inline bool Holds(PKMUTEX m) { return m != nullptr && m->Header.SignalState <= 0 && m->OwnerThread == KeGetCurrentThread(); }

// The network end: a redirector of the tests' own.
class TestRedirector : public UARTClient, public TimerClient {
 public:
  explicit TestRedirector(VirtualUART& uart) : TimerClient(&uart.Table()), uart_(uart) {
    CreateMutexObject(mutex_);
    channel = uart.AttachRedirector(this);
  }
  ~TestRedirector() {
    uart_.DetachRedirector(this);
    timerTable->CancelTimer(&timer_);
    DestroyMutexObject(mutex_);
  }

  // UARTClient
  LONG ReceiveData(const UCHAR* bytes, LONG length) override {
    CheckLocked();
    LONG n = length < acceptLimit ? length : acceptLimit;
    received.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n));
    receivedTotal += n;
    return n;
  }
  LONG TransmitReady(ULONG reason) override {
    CheckLocked();
    lastReadyReason = reason;
    ++readyCalls;
    readyOnWorker.push_back(uart_.OnWorkerThread());
    return sendToPort ? sendToPort(reason) : 0;
  }
  void SetBaudRate(ULONG b) override { CheckLocked(); baud = b; onWorker.push_back(uart_.OnWorkerThread()); }
  void SetLineControl(ULONG d, ULONG p, ULONG s) override {
    CheckLocked();
    dataBits = d, parity = p, stop = s;
  }
  void FlushRX() override { CheckLocked(); ++flushRx; }
  void FlushTX() override { CheckLocked(); ++flushTx; }
  void SetModemLines(ULONG value, ULONG mask) override {
    CheckLocked();
    lines = (lines & ~mask) | (value & mask);
  }
  void SetFlowControl(ULONG f) override { CheckLocked(); flow = f; }
  void SetXonXoff(ULONG r) override { CheckLocked(); xonXoff = r; }
  bool PortOpen(VirtualUART* u) override {
    ++opens;
    workerAtOpen = u->WorkerState();
    if (duringOpen) duringOpen();
    return acceptOpen;
  }
  bool PortReopen(VirtualUART*) override {
    ++reopens;
    return acceptOpen;
  }
  bool PortClose(VirtualUART*) override {
    ++closes;
    timerTable->CancelTimer(&timer_);
    return true;
  }
  void DetachUART() override { ++detaches; }
  void Lock() override { LockMutexObject(mutex_); }
  void Unlock() override { UnlockMutexObject(mutex_); }
  bool SupportsDeferredOpen() override { return deferred; }
  bool SupportsCredentialPrompt() override { return credentialPrompt; }

  // A timer of the redirector's own on the port's table.
  void ArmTimer(ULONG ms) {
    timerTable->SetTimer(this, &timer_, ms, 7);
    WakeTimerThread(this);
  }
  ULONG timeoutExpired(TimerSlot*, ULONG cookie) override {
    timerFired.push_back({uart_.OnWorkerThread(), Holds(mutex_), cookie});
    if (onTimer) onTimer();
    return 0;
  }
  struct Firing {
    bool onWorker;
    bool underMutex;
    ULONG cookie;
  };

  PKMUTEX Mutex() const { return mutex_; }
  std::function<void()> onTimer;  // runs on the worker when the timer fires

  UARTChannel* channel = nullptr;  // the receive channel
  bool acceptOpen = true;
  bool deferred = false;
  bool credentialPrompt = false;
  std::function<void()> duringOpen;
  std::function<LONG(ULONG)> sendToPort;
  LONG acceptLimit = 0x7FFFFFFF;
  std::string received;
  std::atomic<ULONGLONG> receivedTotal{0};
  ULONG baud = 0, dataBits = 0, parity = 0, stop = 0, lines = 0, flow = 0, xonXoff = 0;
  int flushRx = 0, flushTx = 0, opens = 0, reopens = 0, closes = 0, detaches = 0, readyCalls = 0;
  ULONG lastReadyReason = 0;
  UARTWorkerState workerAtOpen = WORKER_NONE;
  std::vector<bool> onWorker;
  std::vector<bool> readyOnWorker;
  std::vector<Firing> timerFired;
  std::atomic<int> unlockedCalls{0};

 private:
  void CheckLocked() {
    if (!Holds(mutex_)) ++unlockedCalls;
  }
  VirtualUART& uart_;
  MutexHolder mutex_ = nullptr;
  TimerSlot* timer_ = nullptr;
};

// A channel pointer set by the test while a worker thread reads it.
struct AtomicChannel {
  std::atomic<UARTChannel*> pointer{nullptr};
  AtomicChannel& operator=(UARTChannel* channel) {
    pointer.store(channel);
    return *this;
  }
  operator UARTChannel*() const { return pointer.load(); }
  UARTChannel* operator->() const { return pointer.load(); }
};

// The COM port end.
class TestPort : public UARTClient {
 public:
  explicit TestPort(VirtualUART& uart) : uart_(uart) {}

  // Attaches as an application's open would.
  UARTChannel* Open(ULONG delayMs = 0) {
    channel = uart_.AttachPort(this, delayMs);
    return channel;
  }
  void Close() {
    uart_.Close(this);
    channel = nullptr;
  }

  LONG ReceiveData(const UCHAR* bytes, LONG length) override {
    LONG n = length < acceptLimit ? length : acceptLimit;
    received.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n));
    receivedTotal += n;
    if (afterReceive) afterReceive();
    return n;
  }
  // Sends what is left of the pending write (the transmit pump).
  LONG TransmitReady(ULONG reason) override {
    lastReadyReason = reason;
    ++readyCalls;
    readyOnWorker.push_back(uart_.OnWorkerThread());
    return Pump();
  }
  LONG Pump() {
    LONG moved = 0;
    while (channel != nullptr && pendingOffset < pending.size()) {
      LONG n = channel->Write(reinterpret_cast<const UCHAR*>(pending.data()) + pendingOffset,
                              static_cast<LONG>(pending.size() - pendingOffset));
      if (n <= 0) break;
      pendingOffset += static_cast<size_t>(n);
      moved += n;
      if (!pumpAll) break;
    }
    return moved;
  }
  void SetModemLines(ULONG value, ULONG mask) override { modem = (modem & ~mask) | (value & mask); }
  void ReportCommErrors(ULONG e) override { errors |= e; }
  bool PortOpen(VirtualUART*) override { return true; }
  bool PortClose(VirtualUART*) override {
    ++portCloses;
    return true;
  }
  void DetachUART() override { channel = nullptr; }
  void CompleteOpen(ULONG status) override {
    std::lock_guard<std::mutex> lock(mutex_);
    completions.push_back(status);
    completedOnWorker_.push_back(uart_.OnWorkerThread());
    // As the serial device does: a failed pending open closes the port.
    if (closeOnFailure && status != CONNECTION_NEGOTIATED) uart_.Close(this);
  }
  bool GetCredentials(char* user, LONG userSize, char* password, LONG passwordSize) override {
    if (static_cast<LONG>(this->user.size()) >= userSize || static_cast<LONG>(this->password.size()) >= passwordSize)
      return false;
    std::snprintf(user, static_cast<size_t>(userSize), "%s", this->user.c_str());
    std::snprintf(password, static_cast<size_t>(passwordSize), "%s", this->password.c_str());
    return true;
  }
  std::vector<ULONG> Completions() {
    std::lock_guard<std::mutex> lock(mutex_);
    return completions;
  }
  std::vector<bool> CompletedOnWorker() {
    std::lock_guard<std::mutex> lock(mutex_);
    return completedOnWorker_;
  }

  void Queue(const std::string& bytes) {
    pending = bytes;
    pendingOffset = 0;
  }

  AtomicChannel channel;  // set while the port's worker may already pump through it
  bool closeOnFailure = false;
  bool pumpAll = false;  // keep writing within one notification while the channel takes bytes
  LONG acceptLimit = 0x7FFFFFFF;
  std::function<void()> afterReceive;  // within ReceiveData, once the bytes are taken
  std::string pending;
  size_t pendingOffset = 0;
  std::string received;
  ULONGLONG receivedTotal = 0;
  ULONG modem = 0, errors = 0, lastReadyReason = 0;
  int readyCalls = 0, portCloses = 0;
  std::vector<bool> readyOnWorker;
  std::string user, password;

 private:
  VirtualUART& uart_;
  std::mutex mutex_;
  std::vector<ULONG> completions;
  std::vector<bool> completedOnWorker_;
};

class RecordingActivity : public PortActivity {
 public:
  explicit RecordingActivity(VirtualUART& uart) : uart_(uart) {}
  ULONG Opened() override { return Add("Opened", uart_.LineWord()); }
  ULONG Closed() override { return Add("Closed", 0); }
  ULONG TxActive(ULONG n) override { return Add("TxActive", n); }
  ULONG RxActive(ULONG n) override { return Add("RxActive", n); }
  ULONG RxIdle() override { return Add("RxIdle", 0); }
  ULONG TxIdle() override { return Add("TxIdle", 0); }
  ULONG SetLineState(ULONG v) override {
    lineState = v;
    return Add("SetLineState", v);
  }
  std::vector<std::pair<std::string, ULONG>> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  bool Has(const std::string& name) {
    for (auto& c : Calls())
      if (c.first == name) return true;
    return false;
  }
  std::atomic<ULONG> lineState{0};

 private:
  ULONG Add(const char* name, ULONG v) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back({name, v});
    return 0;
  }
  VirtualUART& uart_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, ULONG>> calls_;
};

// Runs a call at DISPATCH_LEVEL on the calling thread.
template <typename F>
void AtDispatch(F f) {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  f();
  KeLowerIrql(old);
}

// Lets the port's threads settle (the worker computes its sleep from the
// clock it saw), advances manual time, and lets them settle again.
inline void Step(ULONGLONG ms) {
  platform::clock::Settle();
  platform::clock::Advance(ms);
  platform::clock::Settle();
}

// Advances manual time to the next deadline of the port's table (at most
// limit ms), letting the worker fire it; returns the ms advanced.
inline ULONG AdvanceToNextTimer(VirtualUART& uart, ULONG limit) {
  platform::clock::Settle();
  ULONG due = uart.Table().NextDue();
  if (due > limit) due = limit;
  platform::clock::Advance(due);
  platform::clock::Settle();
  return due;
}

}  // namespace uarttest
