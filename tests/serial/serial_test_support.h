// What the COM port tests share: the port device loaded as a driver of the
// in-process I/O manager, a redirector of the tests' own at the network end
// (it records what the port sends and delivers what a test queues for the
// port, on the port's worker thread), a credential broker that records its
// prompts, and asynchronous handles whose requests a test completes by
// advancing the manual clock.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/sync.h"
#include "platform/io/manager.h"
#include "platform/io/process.h"
#include "platform/io/user.h"
#include "platform/ke/clock.h"
#include "platform/ke/pool.h"
#include "platform/reg/host.h"
#include "serial/connection_status.h"
#include "serial/serial_device.h"
#include "tests/support/wait.h"

namespace serialtest {

namespace clk = platform::clock;

inline void ResetRegistry(const std::string& extra = "") {
  platform::reg::Clear();
  std::string error;
  std::string text =
      "Windows Registry Editor Version 5.00\n"
      "[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP]\n"
      "[HKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\Zorvane\\Comstrand\\4.0]\n"
      "[HKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\Zorvane\\Comstrand\\Ports]\n" +
      extra;
  EXPECT_TRUE(platform::reg::LoadText(text, "settings.reg", &error)) << error;
}

inline void SetNumber(const std::string& key, const std::string& name, ULONG value) {
  char number[16];
  std::snprintf(number, sizeof(number), "%08x", value);
  std::string text = "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\Zorvane\\Comstrand\\" +
                     key + "]\n\"" + name + "\"=dword:" + number + "\n";
  std::string error;
  EXPECT_TRUE(platform::reg::LoadText(text, "settings.reg", &error)) << error;
}
inline void SetGlobal(const std::string& name, ULONG value) { SetNumber("4.0", name, value); }

// The network end.
class TestRedirector : public UARTClient, public TimerClient {
 public:
  TestRedirector(VirtualUART* uart, TimerTable* table) : TimerClient(table), uart_(uart) {
    CreateMutexObject(mutex_);
    channel_ = uart->AttachRedirector(this);
  }
  ~TestRedirector() {
    uart_->DetachRedirector(this);
    timerTable->CancelTimer(&deliverTimer_);
    timerTable->CancelTimer(&drainTimer_);
    DestroyMutexObject(mutex_);
  }

  LONG ReceiveData(const UCHAR* bytes, LONG length) override {
    LONG limit = acceptLimit.load();
    LONG n = length < limit ? length : limit;
    if (n <= 0) {
      if (onRefuse) onRefuse();
      return 0;
    }
    {
      std::lock_guard<std::mutex> g(dataMutex_);
      fromPort_.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n));
      if (limit != kUnlimited) acceptLimit -= n;
    }
    if (onReceive) onReceive(std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n)));
    return n;
  }
  LONG TransmitReady(ULONG reason) override {
    if (reason == TRANSMIT_READY_WORKER) return Deliver();
    Arm(&deliverTimer_);
    return 0;
  }
  void SetBaudRate(ULONG b) override { baud = b; }
  void SetLineControl(ULONG d, ULONG p, ULONG s) override { dataBits = d, parity = p, stop = s; }
  void FlushRX() override {
    ++flushRx;
    std::lock_guard<std::mutex> g(dataMutex_);
    toPort_.clear();
  }
  void FlushTX() override { ++flushTx; }
  void SetModemLines(ULONG value, ULONG mask) override {
    lines = (lines & ~mask) | (value & mask);
    ++modemCalls;
  }
  void SetFlowControl(ULONG f) override { flow = f; }
  void SetXonXoff(ULONG r) override { xonXoff = r; }
  bool PortOpen(VirtualUART*) override {
    ++opens;
    if (duringOpen) duringOpen();
    return acceptOpen;
  }
  bool PortReopen(VirtualUART*) override {
    ++reopens;
    return true;
  }
  bool PortClose(VirtualUART*) override {
    ++closes;
    return true;
  }
  void Lock() override { LockMutexObject(mutex_); }
  void Unlock() override { UnlockMutexObject(mutex_); }
  bool SupportsDeferredOpen() override { return deferred; }
  bool SupportsCredentialPrompt() override { return prompt; }

  ULONG timeoutExpired(TimerSlot* handle, ULONG) override {
    if (handle == LoadHandle(deliverTimer_)) {
      StoreHandle(deliverTimer_, nullptr);
      Deliver();
    } else if (handle == LoadHandle(drainTimer_)) {
      StoreHandle(drainTimer_, nullptr);
      while (channel_ != nullptr && channel_->NotifySink(TRANSMIT_READY_WORKER) > 0) {
      }
    }
    return 0;
  }

  // Test side: bytes for the port, delivered on the worker.
  void SendToPort(const std::string& bytes) {
    {
      std::lock_guard<std::mutex> g(dataMutex_);
      toPort_ += bytes;
    }
    Arm(&deliverTimer_);
  }
  // The network drains: the port is told to send again.
  void Accept(LONG limit) {
    acceptLimit = limit;
    Arm(&drainTimer_);
  }
  void Report(ULONG status) { uart_->ReportConnectionStatus(channel_, status); }
  void Modem(ULONG value, ULONG mask) {
    UARTClientLock lock(this);
    uart_->SetModemLines(channel_, value, mask);
  }
  void Errors(ULONG bits) {
    UARTClientLock lock(this);
    channel_->ReportCommErrors(bits);
  }
  std::string FromPort() {
    std::lock_guard<std::mutex> g(dataMutex_);
    return fromPort_;
  }
  size_t Pending() {
    std::lock_guard<std::mutex> g(dataMutex_);
    return toPort_.size();
  }
  void Clear() {
    std::lock_guard<std::mutex> g(dataMutex_);
    fromPort_.clear();
  }

  static constexpr LONG kUnlimited = 0x7FFFFFFF;
  std::atomic<LONG> acceptLimit{kUnlimited};
  std::atomic<bool> acceptOpen{true};
  std::atomic<bool> deferred{false};
  std::atomic<bool> prompt{false};
  std::function<void()> duringOpen;
  std::function<void(const std::string&)> onReceive;  // after the bytes were taken
  std::function<void()> onRefuse;                      // before nothing is taken
  std::atomic<ULONG> baud{0}, dataBits{0}, parity{0}, stop{0}, lines{0}, flow{0}, xonXoff{0};
  std::atomic<int> opens{0}, reopens{0}, closes{0}, flushRx{0}, flushTx{0}, modemCalls{0};
  UARTChannel* channel_ = nullptr;

 private:
  // Under the Lock (the worker holds it around timers).
  LONG Deliver() {
    std::string chunk;
    {
      std::lock_guard<std::mutex> g(dataMutex_);
      chunk = toPort_;
    }
    if (chunk.empty() || channel_ == nullptr) return 0;
    LONG n = channel_->Write(reinterpret_cast<const UCHAR*>(chunk.data()), static_cast<LONG>(chunk.size()));
    if (n > 0) {
      std::lock_guard<std::mutex> g(dataMutex_);
      toPort_.erase(0, static_cast<size_t>(n));
    }
    return n > 0 ? n : 0;
  }
  void Arm(TimerSlot** slot) {
    timerTable->SetTimer(this, slot, 0, 0);
    WakeTimerThread(this);
  }
  VirtualUART* uart_;
  MutexHolder mutex_ = nullptr;
  TimerSlot* deliverTimer_ = nullptr;
  TimerSlot* drainTimer_ = nullptr;
  std::mutex dataMutex_;
  std::string toPort_;
  std::string fromPort_;
};

class TestFactory : public RedirectorFactory {
 public:
  UARTClient* createServer(VirtualUART* uart, TimerTable* table) override {
    last = new TestRedirector(uart, table);
    if (configure) configure(*last);
    return last;
  }
  void destroy(UARTClient* redirector) override {
    auto* r = static_cast<TestRedirector*>(redirector);
    if (r == last) last = nullptr;
    delete r;
  }
  std::function<void(TestRedirector&)> configure;
  TestRedirector* last = nullptr;
};

// A broker that records prompts and withdrawals.
class TestBroker : public RealTimeCredentials {
 public:
  NTSTATUS Prompt(LONG unit, ULONG64 id) override {
    std::lock_guard<std::mutex> g(m_);
    prompts.push_back({unit, id});
    return registered ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
  }
  NTSTATUS CancelPrompt(LONG unit, ULONG64 id) override {
    std::lock_guard<std::mutex> g(m_);
    cancels.push_back({unit, id});
    return STATUS_SUCCESS;
  }
  std::vector<std::pair<LONG, ULONG64>> prompts, cancels;
  bool registered = true;

 private:
  std::mutex m_;
};

class TestControl : public SerialControl {
 public:
  RealTimeCredentials* Credentials() override { return &broker; }
  TestBroker broker;
};

// One request in flight.
struct Result {
  std::atomic<bool> done{false};
  int order = 0;  // of the completions of this process's requests, from 1
  NTSTATUS status = STATUS_PENDING;
  ULONG_PTR information = 0;
  std::vector<UCHAR> output;
  std::string Text() const { return std::string(output.begin(), output.end()); }
  template <typename T>
  T As() const {
    T v{};
    std::memcpy(&v, output.data(), output.size() < sizeof(T) ? output.size() : sizeof(T));
    return v;
  }
};
using ResultRef = std::shared_ptr<Result>;

// Waits (in real time) until the request completes; manual time stands still.
inline bool Wait(const ResultRef& r, int ms = testsupport::kGenerousWaitMs) {
  return testsupport::WaitFor(
      [&] {
        clk::Settle(50);
        return r->done.load();
      },
      ms);
}
// Still pending after everything ran.
inline bool Pending(const ResultRef& r) {
  clk::Settle();
  return !r->done;
}

// An application's handle on a port, driven through the I/O manager.
class Handle {
 public:
  explicit Handle(platform::io::ProcessRef caller = platform::io::LocalProcess()) : caller_(std::move(caller)) {}
  ~Handle() { Close(); }

  // Starts the open; the result completes with the create's status.
  ResultRef Open(const std::u16string& path = u"\\??\\COM3") {
    auto r = std::make_shared<Result>();
    auto state = state_;
    platform::io::Open(caller_, path, GENERIC_READ | GENERIC_WRITE, ++tag_,
                       [r, state](NTSTATUS status, platform::io::FileHandle file) {
                         {
                           std::lock_guard<std::mutex> g(state->m);
                           state->file = file;
                         }
                         r->status = status;
                         r->done = true;
                       });
    return r;
  }
  bool OpenNow(const std::u16string& path = u"\\??\\COM3") {
    auto r = Open(path);
    return Wait(r) && r->status == STATUS_SUCCESS;
  }
  bool IsOpen() {
    std::lock_guard<std::mutex> g(state_->m);
    return static_cast<bool>(state_->file);
  }
  void Close() {
    platform::io::FileHandle file;
    {
      std::lock_guard<std::mutex> g(state_->m);
      file = state_->file;
      state_->file = platform::io::FileHandle();
    }
    if (file) platform::io::Close(file);
  }
  void CancelAll() {
    std::lock_guard<std::mutex> g(state_->m);
    if (state_->file) platform::io::Cancel(state_->file);
  }
  void CancelOpen() { platform::io::CancelOpens(caller_.get()); }

  ResultRef Submit(platform::io::RequestParams params) {
    auto r = std::make_shared<Result>();
    platform::io::FileHandle file;
    {
      std::lock_guard<std::mutex> g(state_->m);
      file = state_->file;
    }
    if (!file) {
      r->status = STATUS_INVALID_HANDLE;
      r->done = true;
      return r;
    }
    platform::io::Submit(file, std::move(params), [r](const platform::io::Completion& c) {
      static std::atomic<int> completions{0};
      r->order = ++completions;
      r->status = c.status;
      r->information = c.information;
      r->output.assign(c.output, c.output + c.outputLength);
      r->done = true;
    });
    return r;
  }
  ResultRef Ioctl(ULONG code, const void* in, ULONG inLength, ULONG outLength) {
    platform::io::RequestParams p;
    p.majorFunction = IRP_MJ_DEVICE_CONTROL;
    p.ioControlCode = code;
    if (inLength != 0) p.input.assign(static_cast<const UCHAR*>(in), static_cast<const UCHAR*>(in) + inLength);
    p.outputLength = outLength;
    return Submit(std::move(p));
  }
  template <typename T>
  NTSTATUS Set(ULONG code, const T& value) {
    auto r = Ioctl(code, &value, sizeof(T), 0);
    return Wait(r) ? r->status : STATUS_PENDING;
  }
  NTSTATUS Plain(ULONG code) {
    auto r = Ioctl(code, nullptr, 0, 0);
    return Wait(r) ? r->status : STATUS_PENDING;
  }
  template <typename T>
  T Get(ULONG code) {
    auto r = Ioctl(code, nullptr, 0, sizeof(T));
    EXPECT_TRUE(Wait(r));
    EXPECT_EQ(r->status, STATUS_SUCCESS);
    return r->As<T>();
  }
  ResultRef Read(ULONG length) {
    platform::io::RequestParams p;
    p.majorFunction = IRP_MJ_READ;
    p.outputLength = length;
    return Submit(std::move(p));
  }
  ResultRef Write(const std::string& bytes) {
    platform::io::RequestParams p;
    p.majorFunction = IRP_MJ_WRITE;
    p.input.assign(bytes.begin(), bytes.end());
    return Submit(std::move(p));
  }
  NTSTATUS Timeouts(ULONG interval, ULONG multiplier, ULONG constant, ULONG writeMultiplier = 0,
                    ULONG writeConstant = 0) {
    SERIAL_TIMEOUTS t{interval, multiplier, constant, writeMultiplier, writeConstant};
    return Set(IOCTL_SERIAL_SET_TIMEOUTS, t);
  }

 private:
  struct State {
    std::mutex m;
    platform::io::FileHandle file;
  };
  platform::io::ProcessRef caller_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  ULONG64 tag_ = 0;
};

inline NTSTATUS TestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  KitDevice::InstallDispatch(driver);
  driver->DriverUnload = [](PDRIVER_OBJECT) {};
  return STATUS_SUCCESS;
}

// The port COM3 (unit 2) on the tests' redirector, on the manual clock.
class PortFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetRegistry();
    platform::io::user::UseInProcess();
    ASSERT_EQ(platform::io::LoadDriver(&TestDriverEntry, u"CSSerial",
                                       u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\CSSerial", &driver_),
              STATUS_SUCCESS);
    Build();
  }
  void Build() {
    device_ = new ZVSerialDevice(&control_, &factory_, 2);
    ASSERT_EQ(device_->ConstructionStatus(), STATUS_SUCCESS);
    redirector_ = factory_.last;
    ASSERT_NE(redirector_, nullptr);
  }
  void TearDown() override {
    app_.Close();
    clk::Run(20000, 1000);  // close delay
    delete device_;
    device_ = nullptr;
    EXPECT_TRUE(platform::io::UnloadDriver(driver_).empty());
    EXPECT_EQ(platform::io::OpenFileObjects(), 0u);
    EXPECT_EQ(platform::io::PendingRequests(), 0u);
  }
  // Opens the application's handle and lets the open complete.
  void OpenApp() {
    auto r = app_.Open();
    ASSERT_TRUE(Wait(r));
    ASSERT_EQ(r->status, STATUS_SUCCESS);
  }

  clk::ManualScope manual_;
  PDRIVER_OBJECT driver_ = nullptr;
  TestControl control_;
  TestFactory factory_;
  ZVSerialDevice* device_ = nullptr;
  TestRedirector* redirector_ = nullptr;
  Handle app_;
};

}  // namespace serialtest
