// COM ports at scale, the whole stack: N ports of the driver as the host
// loads it, each opened through the device API by the application's threads
// (one per 16 ports) and streaming at 528000 baud both ways over its own Telnet session with COM
// Port Control to a serial device server on 127.0.0.1 (an epoll server in
// the same process, bench/rfc2217_load_server.h), whose lines bring data
// from when the application starts on. The application keeps two
// 4 KB writes and two 4 KB reads in flight on every port; the port paces what
// it sends to its baud rate, and the server sends at the baud rate that the
// port set through COM Port Control.
//
// Each N runs in a child process of its own, so that its memory, threads and
// CPU are its own. Figures, over a 30 s window after a 2 s warm-up and the
// settling below:
//   cpu_ms_per_MiB   the process's CPU time less the server's threads, per MiB
//                    carried (what the server received plus what the
//                    application read)
//   stack_cores      that CPU time per second of the window
//   rss_KiB_per_port resident memory of the streaming process less the
//                    process before the driver loaded, per port (the server's
//                    few hundred bytes per connection included)
//   threads_per_port threads of the streaming process less the loaded idle
//                    driver's and the application's, per port
//   tx_worst_error_pct / rx_worst_error_pct
//                    the worst port's rate against its paced rate, sending
//                    (measured at the server, when data reached its socket)
//                    and receiving (measured at the application, when a read
//                    completed), between the first and last of those points
//                    in the window (over the whole window when they span
//                    a second or more less: the port stopped). A read
//                    carries 78 ms of data, and each point is one
//                    completion, so one completion late by a hundred ms at
//                    an end moves a port's figure by 0.3% over 30 s (by 1%
//                    over 10 s): the window is long enough for the figure to
//                    be the port's rate, not the timing of its two end
//                    points; tx_/rx_mean_error_pct the same
//                    for all ports together; tx_/rx_ports_over_1pct count
//                    ports beyond 1%
//   rx_longest_gap_ms
//                    the longest time between two read completions of one
//                    port in the window (a read's 4 KB take 78 ms to arrive)
//   rx_bytes_per_read
//                    bytes per completed read: 4096 when data keeps up, less
//                    when reads end on their 1 s time-out
//   setup_s / open_s the set-up's time, and its part spent opening every port
//                    and setting its time-outs and baud rate
//   settle_s         after the warm-up, the time until the data that the
//                    server sent and the application has not yet read is
//                    down to two reads' worth a port (at most 30 s): thousands
//                    of ports starting at once fall behind by up to a second
//                    or two of data, and the window would measure them
//                    catching up instead of their pace
//   sessions_not_at_baud / ports_never_sent
//                    sessions whose server never saw 528000 baud, and ports
//                    that never sent a byte, when the set-up stopped waiting
//                    (every port streams, or none started for 15 s); the
//                    server's view of each such session goes to stderr (the
//                    client's TCP port, its COM Port Control requests and the
//                    options agreed)
#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/rfc2217_load_server.h"
#include "host/driver_setup.h"
#include "platform/io/manager.h"
#include "platform/io/process.h"
#include "platform/io/user.h"
#include "platform/netio/netio.h"
#include "host/machine_keys.h"
#include "platform/reg/host.h"
#include "serial/serial_ioctl.h"
#include "serial/uart_channel.h"

// This program's driver load builds the global objects.
extern const bool programLoadsDriver = true;

namespace {

constexpr ULONG kBaud = 528000;
constexpr ULONG kBlock = 4096;
constexpr int kInFlight = 2;  // writes, and reads, outstanding on each port
constexpr int kWarmupMs = 2000;
constexpr int kMostSettleMs = 30000;
constexpr int kWindowMs = 30000;
constexpr double kMiB = 1024.0 * 1024.0;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double LineRate(uint32_t baud) { return UARTChannel::RateForBaud(baud) * 10.0; }

// A line of /proc/self/status ("VmRSS:", "Threads:") as a number.
double StatusValue(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + std::strlen(key));
  return 0;
}

double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string Registry(int ports, unsigned short serverPort) {
  // Beside the machine's own keys, which the caller loads first.
  std::string text = R"(Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\Software\WOW6432Node\Zorvane\Comstrand\4.0]
"PortCloseDelay"=dword:00000000
)";
  const std::string server = "127.0.0.1[" + std::to_string(serverPort) + "]";
  for (int unit = 0; unit < ports; ++unit) {
    const std::string n = std::to_string(unit), com = "COM" + std::to_string(unit + 1);
    text += "\n[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\CSSerial\\Devices\\CSSerial\\" + n +
            "]\n\"NTName\"=\"\\\\Device\\\\CSSerial" + n + "\"\n\"LinkName\"=\"" + com + "\"\n";
    text += "\n[HKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\Zorvane\\Comstrand\\Ports\\" + com +
            "]\n\"ServerAddress\"=\"" + server + "\"\n\"TelnetMode\"=dword:00000001\n";
  }
  return text;
}

template <typename T>
std::vector<UCHAR> Bytes(const T& v) {
  auto* p = reinterpret_cast<const UCHAR*>(&v);
  return std::vector<UCHAR>(p, p + sizeof(T));
}

// One application's COM port.
struct Port;
struct Slot;
// One of the application's threads: the slots whose requests completed, for
// it to send again.
struct AppThread {
  std::atomic<Slot*> ready{nullptr};  // newest first
  std::atomic<uint32_t> sleeping{0};  // the thread waits on it (a futex)
  std::thread thread;
};
// One request slot of a port: its OVERLAPPED (whose hEvent carries the slot,
// as a completion routine's caller may use it) and its buffer.
struct Slot {
  OVERLAPPED ov{};
  Port* port = nullptr;
  bool write = false;
  Slot* nextReady = nullptr;  // in its thread's list of slots to send again
  UCHAR buffer[kBlock];
};

struct Port {
  HANDLE file = INVALID_HANDLE_VALUE;
  Slot slots[2 * kInFlight];
  class Application* app = nullptr;
  struct AppThread* thread = nullptr;  // the application's thread that serves it
  std::atomic<uint64_t> written{0}, read{0}, reads{0};
  std::atomic<uint64_t> failed{0};
  // The first and last read completion inside the window, and the bytes read
  // by then.
  std::atomic<int64_t> firstAt{0}, lastAt{0};
  std::atomic<uint64_t> firstBytes{0}, lastBytes{0};
  std::atomic<int64_t> longestGap{0};  // between two read completions in the window, ns
};

// The application: threads that keep every port's writes and reads in
// flight, as a program with overlapped I/O does, each serving its share of
// the ports (a request's dispatch may wait for its port's lock, so one
// thread for thousands of ports would hold them all up). A completion only
// puts its slot on its thread's list, without a lock, and wakes the thread
// if it sleeps; the thread sends each slot's next request.
class Application {
 public:
  Application(std::vector<std::unique_ptr<Port>>& ports, int threads)
      : ports_(ports), block_(kBlock, 0x55), threads_(static_cast<size_t>(threads)) {}
  ~Application() { Stop(); }

  void Start() {
    for (size_t i = 0; i < ports_.size(); ++i) {
      Port* port = ports_[i].get();
      port->app = this;
      port->thread = &threads_[i % threads_.size()];
      for (int k = 0; k < 2 * kInFlight; ++k) {
        port->slots[k].port = port;
        port->slots[k].write = k < kInFlight;
      }
    }
    for (auto& t : threads_) {
      t.thread = std::thread([this, &t] { Run(t); });
      pthread_setname_np(t.thread.native_handle(), "scale-app");  // per-thread CPU tells them apart
    }
    for (auto& port : ports_)
      for (Slot& slot : port->slots) Queue(slot);
  }
  void Stop() {
    stopping_ = true;
    for (auto& t : threads_) Wake(t);
    for (auto& t : threads_)
      if (t.thread.joinable()) t.thread.join();
  }
  void SetWindow(int64_t startNs, int64_t endNs) {
    windowEnd_ = endNs;
    windowStart_ = startNs;
  }
  int Threads() const { return static_cast<int>(threads_.size()); }

 private:
  static void Wake(AppThread& t) {
    if (t.sleeping.exchange(0) != 0)
      syscall(SYS_futex, reinterpret_cast<uint32_t*>(&t.sleeping), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
  static void Queue(Slot& slot) {
    AppThread& t = *slot.port->thread;
    Slot* head = t.ready.load(std::memory_order_relaxed);
    do {
      slot.nextReady = head;
    } while (!t.ready.compare_exchange_weak(head, &slot));
    Wake(t);
  }
  void Run(AppThread& t) {
    while (!stopping_) {
      Slot* list = t.ready.exchange(nullptr, std::memory_order_acquire);
      if (list == nullptr) {
        // Seen before sleeping, or the waker sees the flag: no completion
        // is left without its wake-up.
        t.sleeping.store(1);
        if (t.ready.load() == nullptr && !stopping_)
          syscall(SYS_futex, reinterpret_cast<uint32_t*>(&t.sleeping), FUTEX_WAIT_PRIVATE, 1, nullptr, nullptr,
                  0);
        t.sleeping.store(0, std::memory_order_relaxed);
        continue;
      }
      // Oldest first.
      Slot* ordered = nullptr;
      while (list != nullptr) {
        Slot* next = list->nextReady;
        list->nextReady = ordered;
        ordered = list;
        list = next;
      }
      while (ordered != nullptr) {
        Slot* slot = ordered;
        ordered = slot->nextReady;  // read first: once sent, the slot may be queued again
        if (!stopping_.load(std::memory_order_relaxed)) Send(*slot);
      }
    }
  }
  void Send(Slot& slot) {
    Port* port = slot.port;
    slot.ov = OVERLAPPED{};
    slot.ov.hEvent = &slot;
    BOOL sent = slot.write ? WriteFileEx(port->file, block_.data(), kBlock, &slot.ov, &Done)
                           : ReadFileEx(port->file, slot.buffer, kBlock, &slot.ov, &Done);
    if (!sent) ++port->failed;
  }
  // On the thread that completes the request; must not block.
  static void Done(DWORD error, DWORD bytes, LPOVERLAPPED ov) {
    auto* slot = static_cast<Slot*>(ov->hEvent);
    Port* port = slot->port;
    Application* app = port->app;
    if (error != ERROR_SUCCESS) {
      ++port->failed;
      return;
    }
    if (slot->write) {
      port->written += bytes;
    } else {
      const uint64_t total = port->read += bytes;
      ++port->reads;
      const int64_t now = NowNs();
      if (bytes > 0 && now >= app->windowStart_.load(std::memory_order_relaxed) &&
          now <= app->windowEnd_.load(std::memory_order_relaxed)) {
        if (port->firstAt.load(std::memory_order_relaxed) == 0) {
          port->firstBytes = total;
          port->firstAt = now;
        } else if (const int64_t gap = now - port->lastAt.load(std::memory_order_relaxed);
                   gap > port->longestGap.load(std::memory_order_relaxed)) {
          port->longestGap.store(gap, std::memory_order_relaxed);
        }
        port->lastBytes = total;
        port->lastAt = now;
      }
    }
    Queue(*slot);
  }

  std::vector<std::unique_ptr<Port>>& ports_;
  const std::vector<UCHAR> block_;
  std::vector<AppThread> threads_;
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> windowStart_{INT64_MAX}, windowEnd_{INT64_MAX};
};

// Rate against the paced rate, in percent; NAN without two marks. Between
// the first and last point, so that a burst's size is no error; but a port
// whose points span a second or more less than the window stopped, and is
// measured over the whole window, so that the stop counts.
double ErrorPct(int64_t firstAt, uint64_t firstBytes, int64_t lastAt, uint64_t lastBytes, double paced) {
  if (firstAt == 0 || lastAt <= firstAt) return NAN;
  const int64_t window = kWindowMs * 1'000'000LL;
  const int64_t span = lastAt - firstAt < window - 1'000'000'000LL ? window : lastAt - firstAt;
  const double rate = static_cast<double>(lastBytes - firstBytes) / (static_cast<double>(span) / 1e9);
  return (rate / paced - 1.0) * 100.0;
}

// The child's whole run; every figure goes to `out` as "name value" lines.
int RunPorts(int ports, FILE* out) {
  auto say = [&](const char* name, double value) {
    std::fprintf(out, "%s %.6g\n", name, value);
    std::fflush(out);
  };
  // Requests may still be in flight: the child ends at once.
  auto fail = [&](const std::string& why) -> int {
    std::fprintf(out, "error %s\n", why.c_str());
    std::fflush(out);
    _exit(1);
  };

  // Two sockets a port (the port's and the server's) and the driver's own.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  const rlim_t need = static_cast<rlim_t>(2 * ports + 256);
  if (files.rlim_cur < need) {
    if (files.rlim_max < need)
      return fail("open files: the hard limit " + std::to_string(files.rlim_max) + " is below " +
                  std::to_string(need));
    files.rlim_cur = need;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  bench::Rfc2217LoadServer server(ports >= 1000 ? 4 : ports >= 100 ? 2 : 1, &LineRate);
  if (!server.Start()) return fail(std::string("the server did not start: ") + std::strerror(errno));
  const double rssBase = StatusValue("VmRSS:");

  std::string error;
  if (!LoadMachineKeys(&error) || !platform::reg::LoadText(Registry(ports, server.Port()), "scale.reg", &error))
    return fail(error);
  platform::netio::FillTcpipSettingsFrom(nullptr);
  PDRIVER_OBJECT driver = nullptr;
  const NTSTATUS loaded = platform::io::LoadDriver(
      &ComstrandDriverEntry, u"CSSerial", u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\CSSerial",
      &driver);
  if (!NT_SUCCESS(loaded)) return fail("the driver did not load");
  const double threadsIdle = StatusValue("Threads:");
  const double rssIdle = StatusValue("VmRSS:");

  const int64_t setupStart = NowNs();
  std::vector<std::unique_ptr<Port>> all;
  const int setupMs = 30000 + 20 * ports;
  auto control = [](HANDLE file, DWORD code, const auto& value) {
    OVERLAPPED ov{};
    DWORD n = 0;
    DeviceIoControl(file, code, const_cast<void*>(static_cast<const void*>(&value)), sizeof value, nullptr, 0, &n,
                    &ov);
    return GetOverlappedResult(file, &ov, &n, TRUE);
  };
  for (int i = 0; i < ports; ++i) {
    auto port = std::make_unique<Port>();
    const std::string path = "\\\\.\\COM" + std::to_string(i + 1);
    port->file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
    if (port->file == INVALID_HANDLE_VALUE) return fail(path + " did not open: error " + std::to_string(GetLastError()));
    // A read waits for its 4 KB, up to a second.
    if (!control(port->file, IOCTL_SERIAL_SET_TIMEOUTS, SERIAL_TIMEOUTS{0, 0, 1000, 0, 0}) ||
        !control(port->file, IOCTL_SERIAL_SET_BAUD_RATE, SERIAL_BAUD_RATE{kBaud}))
      return fail(path + ": its settings were refused");
    all.push_back(std::move(port));
  }
  const double openSeconds = static_cast<double>(NowNs() - setupStart) / 1e9;
  Application app(all, std::clamp(ports / 16, 1, 64));
  app.Start();
  server.StartSourcing();
  // Streaming: the server saw the port's 528000 baud and its data, and the
  // port read. A session that never gets there is counted, not waited for:
  // set-up ends when every port streams, or when none has started for 15 s.
  // Ports whose data reached the server, and ports that read.
  auto sendingCount = [&] {
    int n = 0;
    for (auto* c : server.Connections()) n += c->baud.load() == kBaud && c->received.load() > 0 ? 1 : 0;
    return n;
  };
  auto readingCount = [&] {
    int n = 0;
    for (auto& p : all) n += p->read.load() > 0 ? 1 : 0;
    return n;
  };
  int streamingNow = 0, streamingBefore = -1;
  int64_t lastProgress = NowNs(), lastReport = NowNs();
  const int64_t setupEnd = setupStart + setupMs * 1'000'000LL;
  for (;;) {
    const int sending = sendingCount(), reading = readingCount();
    streamingNow = sending + reading;
    if (streamingNow >= 2 * ports || NowNs() >= setupEnd || NowNs() - lastProgress >= 15'000'000'000LL) break;
    if (streamingNow != streamingBefore) streamingBefore = streamingNow, lastProgress = NowNs();
    // A long set-up says which side it waits for.
    if (NowNs() - lastReport >= 10'000'000'000LL) {
      lastReport = NowNs();
      std::fprintf(stderr, "set-up at %.0f s: %d of %d ports sending, %d reading\n",
                   static_cast<double>(lastReport - setupStart) / 1e9, sending, ports, reading);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (streamingNow == 0) return fail("no port streams");
  say("setup_s", static_cast<double>(NowNs() - setupStart) / 1e9);
  say("open_s", openSeconds);
  std::this_thread::sleep_for(std::chrono::milliseconds(kWarmupMs));
  auto read = [&] {
    uint64_t total = 0;
    for (auto& p : all) total += p->read.load();
    return total;
  };
  auto unread = [&] {
    uint64_t sourced = 0;
    for (auto* c : server.Connections()) sourced += c->sourced.load();
    const uint64_t taken = read();
    return sourced > taken ? static_cast<double>(sourced - taken) / ports : 0.0;
  };
  const int64_t settleStart = NowNs();
  while (unread() > kInFlight * kBlock && NowNs() - settleStart < kMostSettleMs * 1'000'000LL)
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  say("settle_s", static_cast<double>(NowNs() - settleStart) / 1e9);

  auto sent = [&] {
    uint64_t total = 0;
    for (auto* c : server.Connections()) total += c->received.load();
    return total;
  };
  auto reads = [&] {
    uint64_t total = 0;
    for (auto& p : all) total += p->reads.load();
    return total;
  };
  const int64_t t0 = NowNs(), t1 = t0 + kWindowMs * 1'000'000LL;
  server.SetWindow(t0, t1);
  app.SetWindow(t0, t1);
  const double cpu0 = ProcessCpuSeconds(), serverCpu0 = server.CpuSeconds();
  const uint64_t sent0 = sent(), read0 = read(), reads0 = reads();
  std::this_thread::sleep_for(std::chrono::milliseconds(kWindowMs / 2));
  const double rssStreaming = StatusValue("VmRSS:");
  const double threadsStreaming = StatusValue("Threads:");
  std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(t1)));
  const double cpu = ProcessCpuSeconds() - cpu0, serverCpu = server.CpuSeconds() - serverCpu0;
  const uint64_t sentBytes = sent() - sent0, readBytes = read() - read0, readCount = reads() - reads0;
  const double seconds = static_cast<double>(NowNs() - t0) / 1e9;
  const double mib = static_cast<double>(sentBytes + readBytes) / kMiB;

  const double paced = LineRate(kBaud);
  double txWorst = 0, rxWorst = 0;
  int txOver = 0, rxOver = 0;
  for (auto* c : server.Connections()) {
    double e = ErrorPct(c->firstAt.load(), c->firstBytes.load(), c->lastAt.load(), c->lastBytes.load(), paced);
    if (std::isnan(e)) e = -100;  // no data through the window
    if (std::fabs(e) > std::fabs(txWorst)) txWorst = e;
    txOver += std::fabs(e) > 1.0 ? 1 : 0;
  }
  uint64_t failed = 0;
  int64_t rxLongestGap = 0;
  for (auto& p : all) {
    rxLongestGap = std::max(rxLongestGap, p->longestGap.load());
    double e = ErrorPct(p->firstAt.load(), p->firstBytes.load(), p->lastAt.load(), p->lastBytes.load(), paced);
    if (std::isnan(e)) e = -100;
    if (std::fabs(e) > std::fabs(rxWorst)) rxWorst = e;
    rxOver += std::fabs(e) > 1.0 ? 1 : 0;
    failed += p->failed.load();
  }

  int atBaud = 0, silent = 0;
  for (auto* c : server.Connections()) {
    atBaud += c->baud.load() == kBaud ? 1 : 0;
    silent += c->received.load() == 0 ? 1 : 0;
    if (c->baud.load() != kBaud)
      std::fprintf(stderr, "session from port %u not at baud: %llu data bytes, %u requests (codes %#x), options %#x\n",
                   c->clientPort.load(), static_cast<unsigned long long>(c->received.load()), c->requests.load(),
                   c->requestCodes.load(), c->optionsAgreed.load());
  }
  say("ports", ports);
  // Sessions whose server never saw 528000 baud, and ports that never sent a byte.
  say("sessions_not_at_baud", ports - atBaud);
  say("ports_never_sent", silent + ports - static_cast<int>(server.Connections().size()));
  say("rx_bytes_per_read", readCount > 0 ? static_cast<double>(readBytes) / static_cast<double>(readCount) : 0);
  say("MiB_carried", mib);
  say("cpu_ms_per_MiB", mib > 0 ? (cpu - serverCpu) * 1000.0 / mib : 0);
  say("stack_cores", (cpu - serverCpu) / seconds);
  say("server_cores", serverCpu / seconds);
  say("rss_KiB_per_port", (rssStreaming - rssBase) / ports);
  say("rss_idle_KiB_per_port", (rssIdle - rssBase) / ports);
  // The application's threads are the benchmark's, not the driver's.
  say("threads_per_port", (threadsStreaming - threadsIdle - app.Threads()) / ports);
  say("threads", threadsStreaming);
  say("tx_mean_error_pct", (static_cast<double>(sentBytes) / seconds / ports / paced - 1.0) * 100.0);
  say("rx_mean_error_pct", (static_cast<double>(readBytes) / seconds / ports / paced - 1.0) * 100.0);
  say("tx_worst_error_pct", txWorst);
  say("rx_worst_error_pct", rxWorst);
  say("tx_ports_over_1pct", txOver);
  say("rx_ports_over_1pct", rxOver);
  say("rx_longest_gap_ms", static_cast<double>(rxLongestGap) / 1e6);
  say("failed_requests", static_cast<double>(failed));
  say("done", 1);

  const int64_t teardownStart = NowNs();
  app.Stop();
  for (auto& p : all) CloseHandle(p->file);
  platform::io::WaitForCloses();
  std::vector<std::string> left = platform::io::UnloadDriver(driver);
  server.Stop();
  say("teardown_s", static_cast<double>(NowNs() - teardownStart) / 1e9);
  if (!left.empty()) return fail("the unload left " + left.front());
  return 0;
}

void BM_PortsStreamingOverRfc2217(benchmark::State& state) {
  const int ports = static_cast<int>(state.range(0));
  std::map<std::string, double> figures;
  std::string error;
  for (auto _ : state) {
    // A child of a process with other threads could inherit a held lock.
    if (StatusValue("Threads:") != 1) {
      state.SkipWithError("the benchmark process must be single-threaded to fork");
      return;
    }
    int fds[2];
    if (pipe(fds) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
      close(fds[0]);
      FILE* out = fdopen(fds[1], "w");
      _exit(RunPorts(ports, out));
    }
    close(fds[1]);
    // The run's own deadlines cover the set-up; the window and the
    // tear-down get their share on top.
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180 + ports / 10);
    char buffer[4096];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fds[0], POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        kill(child, SIGKILL);
        if (text.find("\ndone ") == std::string::npos) error = "timed out";
        else figures["teardown_timed_out"] = 1;
        break;
      }
      ssize_t n = read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(at, end - at);
      at = end + 1;
      size_t space = line.find(' ');
      if (space == std::string::npos) continue;
      std::string name = line.substr(0, space);
      if (name == "error") error = line.substr(space + 1);
      else figures[name] = std::atof(line.c_str() + space + 1);
    }
    if (error.empty() && figures.count("teardown_timed_out") == 0 && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
      error = "the run did not finish";
  }
  for (auto& [name, value] : figures)
    if (name != "ports" && name != "done") state.counters[name] = value;
  if (!error.empty()) state.SkipWithError(error.c_str());
}
BENCHMARK(BM_PortsStreamingOverRfc2217)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Arg(300)
    ->Arg(1000)
    ->Arg(4096)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
