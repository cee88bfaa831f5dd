// The COM ports' pseudo-terminal face against socat's pty<->tcp, side by
// side: a 1-byte round trip through a loopback echo server, and the CPU
// time the carrying process spends per mebibyte written to a loopback sink.
// The host runs as its own process (build/.../host/comstrand-host, found
// beside this program's folder); socat must be installed. With
// PTY_BENCH_BASELINE naming another comstrand-host (an earlier build), that
// one runs as a third face beside them, for before-and-after figures from
// one run.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <memory>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/loopback.h"
#include "tests/support/network_namespace.h"
#include "tests/support/wait.h"

// The peers listen on free ports; a network of its own keeps another
// program's peers from taking them between the choice and the bind.
testsupport::OwnNetworkNamespace ownNamespace;

namespace {

using testsupport::ChildProcess;
using testsupport::FreePort;
using testsupport::WaitForPath;

pid_t Spawn(std::vector<std::unique_ptr<ChildProcess>>& children, const std::vector<std::string>& argv) {
  children.push_back(std::make_unique<ChildProcess>(argv, ChildProcess::Output::kDiscard));
  return children.back()->Pid();
}

// The time a process's threads have run, in seconds: the sum of their
// scheduler clocks (nanoseconds), where user and system time would come in
// clock ticks of 10 ms. Threads that ended meanwhile are not counted; the
// faces keep theirs while they carry data.
double CpuSeconds(pid_t pid) {
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return 0;
  unsigned long long ns = 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(tasks + "/" + e->d_name + "/schedstat");
    unsigned long long run = 0;
    if (f >> run) ns += run;
  }
  closedir(dir);
  return static_cast<double>(ns) / 1e9;
}

int OpenRaw(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
  if (fd < 0) return -1;
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  cfsetspeed(&t, B115200);
  tcsetattr(fd, TCSANOW, &t);
  return fd;
}

// The servers and both faces, started once for the whole run.
struct Setup {
  std::string dir;
  std::vector<std::unique_ptr<ChildProcess>> children;
  pid_t host = -1, socatEcho = -1, socatSink = -1, baseline = -1;
  int echo[3] = {-1, -1, -1};  // 0: comstrand, 1: socat, 2: the baseline host
  int sink[3] = {-1, -1, -1};
  std::string error;

  Setup() {
    char d[] = "/tmp/pty_bench_XXXXXX";
    dir = mkdtemp(d);
    unsigned short echoPort = FreePort(), sinkPort = FreePort();
    Spawn(children, {"socat", "tcp-listen:" + std::to_string(echoPort) + ",bind=127.0.0.1,reuseaddr,fork",
                              "exec:cat"});
    Spawn(children, {"socat", "-u",
                              "tcp-listen:" + std::to_string(sinkPort) + ",bind=127.0.0.1,reuseaddr,fork",
                              "open:/dev/null"});
    if (!testsupport::WaitFor([&] {
          return testsupport::AcceptsConnections(echoPort) && testsupport::AcceptsConnections(sinkPort);
        })) {
      error = "socat did not listen";
      return;
    }

    char self[4096] = {};
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string exe(self, n > 0 ? static_cast<size_t>(n) : 0);
    std::string hostPath = exe.substr(0, exe.rfind('/')) + "/../host/comstrand-host";
    std::ofstream(dir + "/host.reg")
        << "Windows Registry Editor Version 5.00\n\n"
        << "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\Terminal Server]\n"
        << "\"TSAppCompat\"=dword:00000000\n\n"
        << "[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP]\n\n"
        << "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion]\n"
        << "\"SystemRoot\"=\"C:\\\\Windows\"\n\"CSDVersion\"=\"\"\n\n"
        << "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\CSSerial\\Devices\\CSSerial\\2]\n"
        << "\"NTName\"=\"\\\\Device\\\\CSSerial2\"\n\"LinkName\"=\"COM3\"\n\n"
        << "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\CSSerial\\Devices\\CSSerial\\3]\n"
        << "\"NTName\"=\"\\\\Device\\\\CSSerial3\"\n\"LinkName\"=\"COM4\"\n\n"
        << "[HKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\Zorvane\\Comstrand\\4.0]\n\n"
        << "[HKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\Zorvane\\Comstrand\\Ports\\COM3]\n"
        << "\"ServerAddress\"=\"127.0.0.1[" << echoPort << "]\"\n\n"
        << "[HKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\Zorvane\\Comstrand\\Ports\\COM4]\n"
        << "\"ServerAddress\"=\"127.0.0.1[" << sinkPort << "]\"\n";
    host = Spawn(children, {hostPath, "--registry", dir + "/host.reg", "--socket", dir + "/host.sock", "--pty-dir",
                  dir + "/ports"});
    const char* baselinePath = std::getenv("PTY_BENCH_BASELINE");
    if (baselinePath != nullptr && *baselinePath != 0)
      baseline = Spawn(children, {baselinePath, "--registry", dir + "/host.reg", "--socket", dir + "/baseline.sock",
                                  "--pty-dir", dir + "/baseline"});
    socatEcho = Spawn(children, {"socat", "pty,raw,echo=0,link=" + dir + "/socat-echo",
                       "tcp:127.0.0.1:" + std::to_string(echoPort)});
    socatSink = Spawn(children, {"socat", "-u", "pty,raw,echo=0,link=" + dir + "/socat-sink",
                       "tcp:127.0.0.1:" + std::to_string(sinkPort)});
    if (!WaitForPath(dir + "/ports/COM3") || !WaitForPath(dir + "/ports/COM4") || !WaitForPath(dir + "/socat-echo") ||
        !WaitForPath(dir + "/socat-sink")) {
      error = "the host (" + hostPath + ") or socat did not start";
      return;
    }
    if (baseline > 0) {
      if (!WaitForPath(dir + "/baseline/COM3") || !WaitForPath(dir + "/baseline/COM4")) {
        error = std::string("the baseline host (") + baselinePath + ") did not start";
        return;
      }
      echo[2] = OpenRaw(dir + "/baseline/COM3");
      sink[2] = OpenRaw(dir + "/baseline/COM4");
      if (!Probe(echo[2])) {
        error = "no echo through the baseline host";
        return;
      }
    }
    echo[0] = OpenRaw(dir + "/ports/COM3");
    sink[0] = OpenRaw(dir + "/ports/COM4");
    echo[1] = OpenRaw(dir + "/socat-echo");
    sink[1] = OpenRaw(dir + "/socat-sink");
    if (!Probe(echo[0])) error = "no echo through the host";
  }
  // The host's ports connect as they open: until a probe comes back
  // through the echo server, then whatever else came back is read away.
  static bool Probe(int fd) {
    char c = 'p';
    pollfd p{fd, POLLIN, 0};
    if (fd < 0 || !testsupport::WaitFor([&] {
          return write(fd, &c, 1) == 1 && poll(&p, 1, 100) == 1 && read(fd, &c, 1) == 1;
        }))
      return false;
    while (poll(&p, 1, 100) == 1 && read(fd, &c, 1) == 1) {
    }
    return true;
  }
  ~Setup() {
    for (int fd : {echo[0], echo[1], echo[2], sink[0], sink[1], sink[2]})
      if (fd >= 0) close(fd);
    children.clear();
    std::system(("rm -rf " + dir).c_str());
  }
};

Setup& Get() {
  static Setup setup;
  return setup;
}

const char* Face(int64_t which) {
  return which == 0 ? "comstrand pty" : which == 1 ? "socat pty<->tcp" : "baseline comstrand pty";
}

// The faces to run: the baseline only when one is named.
void Faces(benchmark::internal::Benchmark* b) {
  b->Arg(0)->Arg(1);
  const char* baseline = std::getenv("PTY_BENCH_BASELINE");
  if (baseline != nullptr && *baseline != 0) b->Arg(2);
}

void RoundTrip(benchmark::State& state) {
  Setup& s = Get();
  int fd = s.echo[state.range(0)];
  if (!s.error.empty() || fd < 0) {
    state.SkipWithError(s.error.empty() ? "cannot open the link" : s.error.c_str());
    return;
  }
  state.SetLabel(Face(state.range(0)));
  char c = 'x';
  for (auto _ : state) {
    if (write(fd, &c, 1) != 1) {
      state.SkipWithError("write failed");
      break;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1 || read(fd, &c, 1) != 1) {
      state.SkipWithError("no echo");
      break;
    }
  }
}
BENCHMARK(RoundTrip)->Apply(Faces)->UseRealTime();

void CpuPerMebibyte(benchmark::State& state) {
  Setup& s = Get();
  int fd = s.sink[state.range(0)];
  pid_t carrier = state.range(0) == 0 ? s.host : state.range(0) == 1 ? s.socatSink : s.baseline;
  if (!s.error.empty() || fd < 0) {
    state.SkipWithError(s.error.empty() ? "cannot open the link" : s.error.c_str());
    return;
  }
  state.SetLabel(Face(state.range(0)));
  std::vector<char> chunk(65536, 'y');
  double cpu = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    double before = CpuSeconds(carrier);
    for (size_t done = 0; done < (1u << 20);) {
      ssize_t n = write(fd, chunk.data(), chunk.size());
      if (n <= 0) break;
      done += static_cast<size_t>(n);
      bytes += static_cast<size_t>(n);
    }
    tcdrain(fd);
    cpu += CpuSeconds(carrier) - before;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["cpu_ms_per_MiB"] = bytes ? cpu * 1000.0 / (static_cast<double>(bytes) / (1 << 20)) : 0;
}
BENCHMARK(CpuPerMebibyte)->Apply(Faces)->Iterations(32)->UseRealTime();

}  // namespace
