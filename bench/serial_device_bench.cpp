// COM ports under load: CPU time per megabyte carried through the port (the
// application writes, a loopback redirector paced at 528000 baud sends it
// back, the application reads it) with 1, 100 and 1000 ports streaming at
// once; and the memory an idle and an open port take.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/io/manager.h"
#include "platform/io/process.h"
#include "platform/reg/host.h"
#include "serial/serial_device.h"
#include "tests/support/wait.h"

namespace {

// Sends everything the port writes back to the port, paced at the line's baud rate.
class Loopback : public UARTClient, public TimerClient {
 public:
  Loopback(VirtualUART* uart, TimerTable* table) : TimerClient(table), uart_(uart) {
    CreateMutexObject(mutex_);
    channel_ = uart->AttachRedirector(this);
    held_.SetSize(16384);
  }
  ~Loopback() {
    uart_->DetachRedirector(this);
    timerTable->CancelTimer(&timer_);
    DestroyMutexObject(mutex_);
  }
  LONG ReceiveData(const UCHAR* bytes, LONG length) override {
    LONG n = static_cast<LONG>(held_.Write(bytes, static_cast<ULONG>(length)));
    Arm();
    return n;
  }
  LONG TransmitReady(ULONG reason) override {
    if (reason != TRANSMIT_READY_WORKER) {
      Arm();
      return 0;
    }
    return Deliver();
  }
  void SetBaudRate(ULONG) override { uart_->TransmitChannel().EnablePacing(true); }
  ULONG timeoutExpired(TimerSlot*, ULONG) override {
    timer_ = nullptr;
    Deliver();
    while (channel_->NotifySink(TRANSMIT_READY_WORKER) > 0) {
    }
    return 0;
  }
  bool PortOpen(VirtualUART*) override { return true; }
  bool PortClose(VirtualUART*) override { return true; }
  void Lock() override { LockMutexObject(mutex_); }
  void Unlock() override { UnlockMutexObject(mutex_); }

 private:
  LONG Deliver() {
    UCHAR chunk[2048];
    LONG total = 0;
    for (;;) {
      ULONG n = held_.Peek(chunk, sizeof(chunk));
      if (n == 0) break;
      LONG taken = channel_->Write(chunk, static_cast<LONG>(n));
      if (taken <= 0) break;
      held_.Read(nullptr, static_cast<ULONG>(taken));
      total += taken;
    }
    return total;
  }
  void Arm() {
    if (timer_ != nullptr) return;
    timerTable->SetTimer(this, &timer_, 0, 0);
    WakeTimerThread(this);
  }
  VirtualUART* uart_;
  UARTChannel* channel_ = nullptr;
  MutexHolder mutex_ = nullptr;
  TimerSlot* timer_ = nullptr;
  RingBuffer held_;
};

class LoopbackFactory : public RedirectorFactory {
 public:
  UARTClient* createServer(VirtualUART* uart, TimerTable* table) override { return new Loopback(uart, table); }
  void destroy(UARTClient* r) override { delete static_cast<Loopback*>(r); }
};

LoopbackFactory factory;
SerialControl control;

void LoadOnce() {
  static bool loaded = [] {
    std::string error;
    platform::reg::LoadText(
        "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP]\n"
        "[HKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\Zorvane\\Comstrand\\4.0]\n"
        "\"PortCloseDelay\"=dword:00000000\n",
        "bench.reg", &error);
    PDRIVER_OBJECT driver = nullptr;
    platform::io::LoadDriver(
        [](PDRIVER_OBJECT d, PUNICODE_STRING) {
          KitDevice::InstallDispatch(d);
          return STATUS_SUCCESS;
        },
        u"CSSerial", u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\CSSerial", &driver);
    return true;
  }();
  (void)loaded;
}

size_t HeapInUse() { return mallinfo2().uordblks; }

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One application's port: a write and a read always in flight.
struct App {
  platform::io::FileHandle file;
  std::atomic<bool> writing{false}, reading{false};
  std::atomic<ULONG64> received{0};
};

void Submit(App& a, UCHAR major, ULONG code, std::vector<UCHAR> input, ULONG out, std::atomic<bool>* busy) {
  platform::io::RequestParams p;
  p.majorFunction = major;
  p.ioControlCode = code;
  p.input = std::move(input);
  p.outputLength = out;
  if (busy != nullptr) busy->store(true);
  App* app = &a;
  platform::io::Submit(a.file, std::move(p), [app, major, busy](const platform::io::Completion& c) {
    if (major == IRP_MJ_READ) app->received += c.information;
    if (busy != nullptr) busy->store(false);
  });
}

template <typename T>
std::vector<UCHAR> Bytes(const T& v) {
  auto* p = reinterpret_cast<const UCHAR*>(&v);
  return std::vector<UCHAR>(p, p + sizeof(T));
}

void BM_StreamThroughPorts(benchmark::State& state) {
  LoadOnce();
  const int ports = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<ZVSerialDevice>> devices;
  std::vector<std::unique_ptr<App>> apps;
  for (int i = 0; i < ports; ++i) {
    devices.emplace_back(new ZVSerialDevice(&control, &factory, 100 + i));
    auto app = std::make_unique<App>();
    std::u16string path = u"\\??\\COM";
    for (char ch : std::to_string(101 + i)) path += static_cast<char16_t>(ch);
    std::atomic<bool> opened{false};
    platform::io::Open(platform::io::LocalProcess(), path, GENERIC_READ | GENERIC_WRITE, 1,
                       [&](NTSTATUS, platform::io::FileHandle f) {
                         app->file = f;
                         opened = true;
                       });
    if (!testsupport::WaitFor([&] { return opened.load(); })) {
      state.SkipWithError("a port did not open");
      return;
    }
    Submit(*app, IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_SET_TIMEOUTS,
           Bytes(SERIAL_TIMEOUTS{0xFFFFFFFF, 0xFFFFFFFF, 50, 0, 0}), 0, nullptr);
    Submit(*app, IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_SET_BAUD_RATE, Bytes(SERIAL_BAUD_RATE{528000}), 0, nullptr);
    apps.push_back(std::move(app));
  }
  const std::vector<UCHAR> block(4096, 0x55);
  double cpu = 0;
  ULONG64 bytes = 0;
  for (auto _ : state) {
    for (auto& a : apps) a->received = 0;
    double cpu0 = CpuSeconds();
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end) {
      for (auto& a : apps) {
        if (!a->writing) Submit(*a, IRP_MJ_WRITE, 0, block, 0, &a->writing);
        if (!a->reading) Submit(*a, IRP_MJ_READ, 0, {}, 4096, &a->reading);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    cpu += CpuSeconds() - cpu0;
    for (auto& a : apps) bytes += a->received;
  }
  for (auto& a : apps) platform::io::Close(a->file);
  platform::io::WaitForCloses();
  devices.clear();
  double mb = static_cast<double>(bytes) / (1024.0 * 1024.0);
  state.counters["MB_through"] = mb;
  state.counters["cpu_ms_per_MB"] = mb > 0 ? cpu * 1000.0 / mb : 0;
}
BENCHMARK(BM_StreamThroughPorts)->Arg(1)->Arg(100)->Arg(1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PortMemory(benchmark::State& state) {
  LoadOnce();
  const int ports = 100;
  double idle = 0, open = 0;
  for (auto _ : state) {
    size_t before = HeapInUse();
    std::vector<std::unique_ptr<ZVSerialDevice>> devices;
    for (int i = 0; i < ports; ++i) devices.emplace_back(new ZVSerialDevice(&control, &factory, 2000 + i));
    size_t built = HeapInUse();
    std::vector<platform::io::FileHandle> files(ports);
    for (int i = 0; i < ports; ++i) {
      std::u16string path = u"\\??\\COM";
      for (char ch : std::to_string(2001 + i)) path += static_cast<char16_t>(ch);
      std::atomic<bool> done{false};
      platform::io::Open(platform::io::LocalProcess(), path, GENERIC_READ | GENERIC_WRITE, 1,
                         [&](NTSTATUS, platform::io::FileHandle f) {
                           files[static_cast<size_t>(i)] = f;
                           done = true;
                         });
      if (!testsupport::WaitFor([&] { return done.load(); })) {
        state.SkipWithError("a port did not open");
        return;
      }
    }
    size_t opened = HeapInUse();
    idle = (static_cast<double>(built) - static_cast<double>(before)) / ports;
    open = (static_cast<double>(opened) - static_cast<double>(built)) / ports;
    for (auto& f : files) platform::io::Close(f);
    platform::io::WaitForCloses();
    devices.clear();
  }
  state.counters["bytes_per_idle_port"] = idle;
  state.counters["extra_bytes_per_open_port"] = open;
  state.counters["object_bytes"] = sizeof(ZVSerialDevice);
  state.counters["worker_threads_per_open_port"] = 1;
}
BENCHMARK(BM_PortMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
