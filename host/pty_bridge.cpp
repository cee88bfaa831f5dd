// One pseudo-terminal per COM port, and the list of them.
#include "host/pty_bridge.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/io/user.h"
#include "serial/serial_ioctl.h"

namespace {

constexpr int kPollMs = 20;
constexpr DWORD kReadWaitMs = 100;
constexpr size_t kChunk = 4096;

struct SpeedEntry {
  speed_t code;
  ULONG baud;
};
constexpr SpeedEntry kSpeeds[] = {
    {B50, 50},         {B75, 75},         {B110, 110},         {B134, 134},         {B150, 150},
    {B200, 200},       {B300, 300},       {B600, 600},         {B1200, 1200},       {B1800, 1800},
    {B2400, 2400},     {B4800, 4800},     {B9600, 9600},       {B19200, 19200},     {B38400, 38400},
    {B57600, 57600},   {B115200, 115200}, {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
    {B576000, 576000}, {B921600, 921600}, {B1000000, 1000000}, {B1152000, 1152000}, {B1500000, 1500000},
    {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000}, {B3500000, 3500000}, {B4000000, 4000000},
};

ULONG BaudOf(const termios& t) {
  speed_t s = cfgetospeed(&t);
  for (const SpeedEntry& e : kSpeeds)
    if (e.code == s) return e.baud;
  return 0;  // B0 or a speed without a number: nothing to set
}

SERIAL_LINE_CONTROL LineOf(const termios& t) {
  SERIAL_LINE_CONTROL lc{};
  switch (t.c_cflag & CSIZE) {
    case CS5: lc.WordLength = 5; break;
    case CS6: lc.WordLength = 6; break;
    case CS7: lc.WordLength = 7; break;
    default: lc.WordLength = 8; break;
  }
  if (!(t.c_cflag & PARENB)) lc.Parity = NO_PARITY;
  else if (t.c_cflag & CMSPAR) lc.Parity = (t.c_cflag & PARODD) ? MARK_PARITY : SPACE_PARITY;
  else lc.Parity = (t.c_cflag & PARODD) ? ODD_PARITY : EVEN_PARITY;
  lc.StopBits = (t.c_cflag & CSTOPB) ? STOP_BITS_2 : STOP_BIT_1;
  return lc;
}

constexpr tcflag_t kLineBits = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;
constexpr tcflag_t kFlowCflag = CRTSCTS;
constexpr tcflag_t kFlowIflag = IXON | IXOFF;

}  // namespace

// One port's pseudo-terminal. Its thread watches the master: the first open
// of the other end opens the COM port, its last close closes it; it passes
// settings and flushes, and carries the program's data to the port. A
// second thread, while the port is open, carries the port's data to the
// program.
class PtyBridge {
 public:
  PtyBridge(std::string port, std::string link, void (*log)(const std::string&), PortStatusTexts* statuses,
            PtyAccess access)
      : port_(std::move(port)), link_(std::move(link)), log_(log), statuses_(statuses), access_(access) {}
  ~PtyBridge() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (!link_.empty()) unlink(link_.c_str());
    if (master_ >= 0) close(master_);
  }

  bool Start(std::string* error) {
    int slave = -1;
    if (openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) {
      *error = std::string("openpty: ") + std::strerror(errno);
      return false;
    }
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD | HUPCL;
    cfsetspeed(&t, B9600);
    tcsetattr(slave, TCSANOW, &t);
    pts_ = ttyname(slave) ? ttyname(slave) : "";
    // Where the group cannot be given (a user namespace that does not map
    // it), the pseudo-terminal stays as the system made it: the host's.
    if (access_.setOwner && (fchown(slave, 0, access_.group) != 0 || fchmod(slave, access_.mode) != 0))
      Log("cannot hand " + pts_ + " to group " + std::to_string(access_.group) + " (" + std::strerror(errno) +
          "); it stays the host's");
    // Without an open slave the master reports a hang-up: that is how the
    // program's first open and last close are seen.
    close(slave);
    int on = 1;
    ioctl(master_, TIOCPKT, &on);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    tcgetattr(master_, &applied_);
    unlink(link_.c_str());
    if (symlink(pts_.c_str(), link_.c_str()) != 0) {
      *error = "cannot link " + link_ + ": " + std::strerror(errno);
      link_.clear();
      return false;
    }
    thread_ = std::thread([this] { Run(); });
    return true;
  }

  const std::string& Pts() const { return pts_; }
  bool Holding() const { return holding_; }

 private:
  void Log(const std::string& line) {
    if (log_) log_(port_ + ": " + line);
  }

  // ---- the port's requests ---------------------------------------------------------

  bool Ioctl(DWORD code, const void* in, DWORD inSize, void* out = nullptr, DWORD outSize = 0) {
    OVERLAPPED ov{};
    DWORD got = 0;
    if (DeviceIoControl(handle_, code, const_cast<void*>(in), inSize, out, outSize, &got, &ov)) return true;
    if (GetLastError() != ERROR_IO_PENDING) return false;
    return GetOverlappedResultEx(handle_, &ov, &got, INFINITE, 0) != 0;
  }

  // Passes what changed in t to the port (everything when full); a setting
  // the port refuses is put back in t as the port has it.
  void Apply(termios& t, bool full) {
    if (handle_ == INVALID_HANDLE_VALUE) {
      applied_ = t;
      return;
    }
    bool reverted = false;
    ULONG baud = BaudOf(t);
    if (baud != 0 && (full || baud != BaudOf(applied_))) {
      SERIAL_BAUD_RATE b{baud};
      if (!Ioctl(IOCTL_SERIAL_SET_BAUD_RATE, &b, sizeof b)) {
        Log("speed " + std::to_string(baud) + " refused");
        cfsetispeed(&t, cfgetispeed(&applied_));
        cfsetospeed(&t, cfgetospeed(&applied_));
        reverted = true;
      }
    }
    if (full || ((t.c_cflag ^ applied_.c_cflag) & kLineBits)) {
      SERIAL_LINE_CONTROL lc = LineOf(t);
      if (!Ioctl(IOCTL_SERIAL_SET_LINE_CONTROL, &lc, sizeof lc)) {
        Log("framing refused");
        t.c_cflag = (t.c_cflag & ~kLineBits) | (applied_.c_cflag & kLineBits);
        reverted = true;
      }
    }
    if (full || ((t.c_cflag ^ applied_.c_cflag) & kFlowCflag) || ((t.c_iflag ^ applied_.c_iflag) & kFlowIflag)) {
      SERIAL_HANDFLOW hf{};
      bool ok = Ioctl(IOCTL_SERIAL_GET_HANDFLOW, nullptr, 0, &hf, sizeof hf);
      if (ok) {
        hf.ControlHandShake &= ~SERIAL_CTS_HANDSHAKE;
        hf.FlowReplace &= ~(SERIAL_RTS_HANDSHAKE | SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE);
        if (t.c_cflag & CRTSCTS) {
          hf.ControlHandShake |= SERIAL_CTS_HANDSHAKE;
          hf.FlowReplace = (hf.FlowReplace & ~SERIAL_RTS_CONTROL) | SERIAL_RTS_HANDSHAKE;
        }
        if (t.c_iflag & IXON) hf.FlowReplace |= SERIAL_AUTO_TRANSMIT;
        if (t.c_iflag & IXOFF) hf.FlowReplace |= SERIAL_AUTO_RECEIVE;
        ok = Ioctl(IOCTL_SERIAL_SET_HANDFLOW, &hf, sizeof hf);
      }
      if (!ok) {
        Log("flow control refused");
        t.c_cflag = (t.c_cflag & ~kFlowCflag) | (applied_.c_cflag & kFlowCflag);
        t.c_iflag = (t.c_iflag & ~kFlowIflag) | (applied_.c_iflag & kFlowIflag);
        reverted = true;
      }
    }
    if (reverted) tcsetattr(master_, TCSANOW, &t);
    applied_ = t;
  }

  void CheckSettings() {
    termios t{};
    if (tcgetattr(master_, &t) != 0) return;
    if (t.c_cflag == applied_.c_cflag && t.c_iflag == applied_.c_iflag &&
        cfgetospeed(&t) == cfgetospeed(&applied_))
      return;
    Apply(t, false);
  }

  // ---- open and close ---------------------------------------------------------------

  // False with the reason in `why`.
  bool OpenPort(std::string* why) {
    std::string path = "\\\\.\\" + port_;
    const unsigned long statusesBefore = statuses_ ? statuses_->StatusCount(port_) : 0;
    handle_ = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) {
      DWORD error = GetLastError();
      // A deferred open fails with the connection's status, which the
      // driver reported just before.
      if (statuses_ && statuses_->StatusCount(port_) != statusesBefore)
        *why = statuses_->LastStatus(port_);
      else if (error == ERROR_ACCESS_DENIED)
        *why = "access denied (the port is already open through the device socket)";
      else if (error == ERROR_INVALID_PARAMETER)
        *why = "invalid parameter";
      else
        *why = "error " + std::to_string(error);
      return false;
    }
    holding_ = true;
    // Reads end as soon as a byte is there, or empty after a while.
    SERIAL_TIMEOUTS to{MAXDWORD, MAXDWORD, kReadWaitMs, 0, 0};
    Ioctl(IOCTL_SERIAL_SET_TIMEOUTS, &to, sizeof to);
    termios t{};
    tcgetattr(master_, &t);
    Apply(t, true);
    // Opening raises DTR and RTS, as a serial driver does.
    Ioctl(IOCTL_SERIAL_SET_DTR, nullptr, 0);
    if (!(t.c_cflag & CRTSCTS)) Ioctl(IOCTL_SERIAL_SET_RTS, nullptr, 0);
    reading_ = true;
    reader_ = std::thread([this] { ReadLoop(); });
    Log("opened");
    return true;
  }

  void ClosePort() {
    if (handle_ == INVALID_HANDLE_VALUE) return;
    termios t{};
    if (tcgetattr(master_, &t) == 0 && (t.c_cflag & HUPCL)) {
      Ioctl(IOCTL_SERIAL_CLR_DTR, nullptr, 0);
      Ioctl(IOCTL_SERIAL_CLR_RTS, nullptr, 0);
    }
    reading_ = false;
    CancelIo(handle_);
    if (reader_.joinable()) reader_.join();
    CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    holding_ = false;
    Log("closed");
  }

  // ---- data -------------------------------------------------------------------------

  // The port's data to the program; waits while the program does not read.
  void ReadLoop() {
    std::unique_ptr<char[]> buffer(new char[kChunk]);
    while (reading_) {
      OVERLAPPED ov{};
      DWORD got = 0;
      BOOL ok = ReadFile(handle_, buffer.get(), kChunk, &got, &ov);
      if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResultEx(handle_, &ov, &got, INFINITE, 0);
      // A read that ends early still hands over the bytes it has.
      if (!ok && got == 0) {
        if (!reading_) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(kReadWaitMs));
        continue;
      }
      ULONG flushes = ReadFlushCount();
      size_t done = 0;
      bool waited = false;
      while (done < got && reading_) {
        // The program flushed its input while these bytes waited for room:
        // they and whatever queued up behind them in the port came before
        // the flush and go. Bytes that found room at once are not held back.
        if (waited && ReadFlushCount() != flushes) {
          ULONG mask = SERIAL_PURGE_RXCLEAR;
          Ioctl(IOCTL_SERIAL_PURGE, &mask, sizeof mask);
          break;
        }
        ssize_t n = write(master_, buffer.get() + done, got - done);
        if (n > 0) {
          done += static_cast<size_t>(n);
        } else if (n == 0 || errno == EAGAIN || errno == EINTR) {
          pollfd p{master_, POLLOUT, 0};
          poll(&p, 1, kPollMs);
          waited = true;
        } else {
          Log(std::string("write to the pseudo-terminal: ") + std::strerror(errno));
          break;
        }
      }
    }
  }

  // The program's data to the port; waits while the port's buffers are
  // full. False when the program went away while it waited.
  bool WritePort(const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
      OVERLAPPED ov{};
      DWORD put = 0;
      BOOL ok = WriteFile(handle_, data + done, static_cast<DWORD>(size - done), &put, &ov);
      if (!ok && GetLastError() == ERROR_IO_PENDING) {
        for (;;) {
          ok = GetOverlappedResultEx(handle_, &ov, &put, kReadWaitMs, 0);
          if (ok || GetLastError() != WAIT_TIMEOUT) break;
          pollfd p{master_, POLLIN, 0};
          if (stop_ || (poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) && !(p.revents & POLLIN))) {
            CancelIo(handle_);
            GetOverlappedResultEx(handle_, &ov, &put, INFINITE, 0);
            return false;
          }
        }
      }
      if (!ok) return false;
      done += put;
    }
    return true;
  }

  // Reads the master in packet mode: data, or a status that a flush left.
  // A flush of the program's input is counted as it is taken, under the
  // lock that ReadFlushCount also holds.
  ssize_t ReadMaster(char* buffer, size_t size) {
    std::lock_guard<std::mutex> hold(flushLock_);
    ssize_t n = read(master_, buffer, size);
    if (n > 0 && buffer[0] != TIOCPKT_DATA && (buffer[0] & TIOCPKT_FLUSHREAD)) ++readFlushes_;
    return n;
  }

  // The flushes of the program's input so far, a pending one included: a
  // pending status is taken here (a one-byte packet-mode read returns it
  // alone and never consumes data) and applied.
  ULONG ReadFlushCount() {
    char status = TIOCPKT_DATA;
    ULONG count;
    {
      std::lock_guard<std::mutex> hold(flushLock_);
      pollfd p{master_, POLLPRI, 0};
      if (poll(&p, 1, 0) == 1 && (p.revents & POLLPRI) && read(master_, &status, 1) == 1 &&
          status != TIOCPKT_DATA && (status & TIOCPKT_FLUSHREAD))
        ++readFlushes_;
      count = readFlushes_;
    }
    if (status != TIOCPKT_DATA) Flushes(static_cast<unsigned char>(status));
    return count;
  }

  // A flush of the program's output discards what the port has not sent.
  // Its input was flushed by the pseudo-terminal itself: what reaches the
  // port from the far end afterwards is newer than the flush and is kept
  // (the reader drops an older backlog, see ReadLoop).
  void Flushes(unsigned char flags) {
    if (flags & TIOCPKT_FLUSHWRITE) {
      ULONG mask = SERIAL_PURGE_TXCLEAR | SERIAL_PURGE_TXABORT;
      Ioctl(IOCTL_SERIAL_PURGE, &mask, sizeof mask);
    }
  }

  void Run() {
    std::unique_ptr<char[]> buffer(new char[kChunk + 1]);
    bool loggedFailure = false;
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      int r = poll(&p, 1, kPollMs);
      if (r < 0 && errno != EINTR) break;
      bool hungUp = r == 1 && (p.revents & POLLHUP) && !(p.revents & POLLIN);
      if (handle_ == INVALID_HANDLE_VALUE) {
        if (hungUp || r < 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
          loggedFailure = false;
          continue;
        }
        std::string why;
        if (!OpenPort(&why)) {
          if (!loggedFailure) Log("cannot open the port: " + why);
          loggedFailure = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
          continue;
        }
      }
      CheckSettings();
      if (hungUp) {
        ClosePort();
        continue;
      }
      if (r == 1 && (p.revents & POLLIN)) {
        ssize_t n = ReadMaster(buffer.get(), kChunk + 1);
        if (n > 0) {
          if (buffer[0] == TIOCPKT_DATA) {
            if (n > 1 && !WritePort(buffer.get() + 1, static_cast<size_t>(n - 1))) ClosePort();
          } else {
            Flushes(static_cast<unsigned char>(buffer[0]));
          }
        } else if (n < 0 && errno == EIO) {
          ClosePort();
        }
      }
    }
    ClosePort();
  }

  std::string port_, link_, pts_;
  void (*log_)(const std::string&);
  PortStatusTexts* statuses_;
  PtyAccess access_;
  int master_ = -1;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  termios applied_{};
  std::atomic<bool> stop_{false};
  std::atomic<bool> reading_{false};
  std::atomic<bool> holding_{false};
  std::thread thread_, reader_;
  std::mutex flushLock_;
  ULONG readFlushes_ = 0;  // under flushLock_
};

PtyPorts::PtyPorts(std::string dir, void (*log)(const std::string& line), PortStatusTexts* statuses,
                   PtyAccess access)
    : dir_(std::move(dir)), log_(log), statuses_(statuses), access_(access) {}

PtyPorts::~PtyPorts() { Stop(); }

std::string PtyPorts::DefaultDir() {
  if (geteuid() == 0) return "/run/comstrand";
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime != 0) return std::string(runtime) + "/comstrand";
  return "/tmp/comstrand-" + std::to_string(getuid());
}

bool PtyPorts::Start(std::string* error) {
  if (mkdir(dir_.c_str(), access_.dirMode) != 0 && errno != EEXIST) {
    *error = "cannot make " + dir_ + ": " + std::strerror(errno);
    return false;
  }
  if (access_.setOwner && chmod(dir_.c_str(), access_.dirMode) != 0) {
    *error = "cannot set the mode of " + dir_ + ": " + std::strerror(errno);
    return false;
  }
  Scan();
  scanner_ = std::thread([this] {
    while (!stop_) {
      for (int i = 0; i < 50 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (!stop_) Scan();
    }
  });
  return true;
}

void PtyPorts::Stop() {
  stop_ = true;
  if (scanner_.joinable()) scanner_.join();
  std::lock_guard<std::mutex> hold(lock_);
  bridges_.clear();
}

void PtyPorts::Scan() {
  std::map<std::string, bool> present;
  for (const auto& [name, target] : platform::io::user::ListDevices()) {
    static const std::string prefix = "\\??\\COM";
    if (name.compare(0, prefix.size(), prefix) != 0 || target.empty()) continue;
    present[name.substr(4)] = true;
  }
  std::lock_guard<std::mutex> hold(lock_);
  for (auto it = bridges_.begin(); it != bridges_.end();) {
    if (present.count(it->first)) {
      ++it;
      continue;
    }
    if (log_) log_(it->first + ": port gone, link removed");
    it = bridges_.erase(it);
  }
  for (const auto& [port, yes] : present) {
    if (bridges_.count(port)) continue;
    auto bridge = std::make_unique<PtyBridge>(port, dir_ + "/" + port, log_, statuses_, access_);
    std::string error;
    if (!bridge->Start(&error)) {
      if (log_) log_(port + ": " + error);
      continue;
    }
    if (log_) log_(dir_ + "/" + port + " -> " + bridge->Pts());
    bridges_[port] = std::move(bridge);
  }
}

bool PtyPorts::Holds(const std::string& port) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = bridges_.find(port);
  return it != bridges_.end() && it->second->Holding();
}

std::map<std::string, std::string> PtyPorts::Links() {
  std::lock_guard<std::mutex> hold(lock_);
  std::map<std::string, std::string> out;
  for (const auto& [port, bridge] : bridges_) out[dir_ + "/" + port] = bridge->Pts();
  return out;
}
