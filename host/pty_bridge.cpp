// One COM port's pseudo-terminal and the data between them.
#include "host/pty_bridge.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/io/user.h"
#include "serial/serial_ioctl.h"

namespace {

constexpr int kPollMs = 20;
constexpr DWORD kWriteWaitMs = 100;  // a write that waits checks this often whether the program went
constexpr DWORD kRetryMs = 100;      // after a failed read of the port
// Reads of the port end as soon as a byte is there and otherwise wait for
// one (49 days: as long as a read can be timed).
constexpr DWORD kReadWaitMs = MAXDWORD - 1;
// Both ways, data moves in batches of this size: one read and one write
// of the pseudo-terminal, one request to the port.
constexpr size_t kBatch = 65536;
// A read of the terminal that brings this much may have more behind it.
constexpr size_t kGatherMore = 1024;
// The most one read of the terminal brings, its line buffer (4 KB): a batch
// with less room left than this ends, so that its last read is a whole
// piece and not a remnant of a few bytes.
constexpr size_t kPiece = 4096;
// Port data written to the terminal in pieces of at most this size is a
// conversation's answer; the master's thread then waits where it was written.
constexpr DWORD kConversationBytes = 256;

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

// The statuses of a packet-mode read that say the settings may have changed.
constexpr unsigned char kSettingsStatus = TIOCPKT_IOCTL | TIOCPKT_DOSTOP | TIOCPKT_NOSTOP;

// With EXTPROC set, the pseudo-terminal tells its master (in packet mode)
// of every change of its settings. EXTPROC also hands the line editing,
// echo and signal characters of the program's input to the master: with
// settings that do none of these (raw, as serial programs set them) it
// changes nothing else.
bool ExtprocChangesNothing(const termios& t) {
  return !(t.c_iflag & (ISTRIP | IUCLC | IGNCR | ICRNL | INLCR | IXON | PARMRK)) &&
         !(t.c_lflag & (ICANON | ISIG | ECHO));
}

// A read of the port sent from inside a read's completion that completes
// within the call itself: its result is left here for the sender's loop,
// so that back-to-back reads do not nest.
struct InlineRead {
  const void* bridge;
  bool done;
  DWORD error, bytes;
  InlineRead* outer;
};
thread_local InlineRead* tInline = nullptr;

}  // namespace

// One port's pseudo-terminal. Its thread watches the master: the first open
// of the other end opens the COM port, its last close closes it; it passes
// settings and flushes, and carries the program's data to the port. The
// port's data goes to the program from the completions of the port's reads;
// a second thread, while the port is open, takes over when the program does
// not read.
class PtyBridge::Impl {
 public:
  Impl(std::string port, void (*log)(const std::string&), PortStatusTexts* statuses, PtyAccess access,
       PortHolders* holders)
      : port_(std::move(port)), log_(log), statuses_(statuses), access_(access), holders_(holders) {}
  ~Impl() {
    stop_ = true;
    Wake();
    if (thread_.joinable()) thread_.join();
    if (master_ >= 0) close(master_);
    if (wake_ >= 0) close(wake_);
  }

  bool Start(std::string* error) {
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) {
      *error = std::string("eventfd: ") + std::strerror(errno);
      return false;
    }
    int slave = -1;
    if (openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) {
      *error = std::string("openpty: ") + std::strerror(errno);
      return false;
    }
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD | HUPCL;
    t.c_lflag |= EXTPROC;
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
    told_ = (applied_.c_lflag & EXTPROC) && ExtprocChangesNothing(applied_);
    thread_ = std::thread([this] { Run(); });
    return true;
  }

  const std::string& Pts() const { return pts_; }
  bool Holding() const { return holding_; }

 private:
  void Log(const std::string& line) {
    if (log_) log_(port_ + ": " + line);
  }

  void LogRefusal(const std::string& line) {
    if (holders_) holders_->LogRefusal(port_, port_ + ": " + line);
    else Log(line);
  }

  // The socket's clients that hold the port, as the socket's refusals name
  // them.
  std::string SocketHolders() {
    const std::string who = holders_ ? holders_->Holders(port_) : "";
    return who.empty() ? "another client of the host" : who;
  }

  // Locks the pseudo-terminal against opens while a client of the device
  // socket holds the port, and unlocks it once none does. A program that
  // has it open already is not affected.
  void FollowSocket() {
    if (!holders_) return;
    const std::string who = holders_->Holders(port_);
    const bool lock = !who.empty();
    if (lock == locked_) return;
    int on = lock ? 1 : 0;
    if (ioctl(master_, TIOCSPTLCK, &on) != 0) {
      Log(std::string("cannot ") + (lock ? "lock " : "unlock ") + pts_ + ": " + std::strerror(errno));
      return;
    }
    locked_ = lock;
    LogRefusal(lock ? "opens of the pseudo-terminal " + pts_ + " are refused: the port is open already: " + who +
                          " holds it"
                    : "the pseudo-terminal " + pts_ + " takes opens again");
  }

  // What a program writes while another holds the port goes nowhere: it is
  // read and dropped, never kept for a connection made later.
  void DropProgramData(char* buffer) {
    while (read(master_, buffer, kBatch + 1) > 0) {
    }
    WaitMaster(kPollMs);
  }

  // Wakes the master's thread from its wait.
  void Wake() {
    if (wake_ < 0) return;
    uint64_t one = 1;
    ssize_t n = write(wake_, &one, sizeof one);
    (void)n;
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

  // Reads the settings and passes what changed. Settings for which EXTPROC
  // would change what the program reads (line editing, echo, signals, input
  // translation) lose it; while it is off (so too when the program cleared
  // it), the settings are read before every read of the master instead, and
  // once they are such that EXTPROC changes nothing again, it is set again
  // and changes are told once more. Set or cleared at once after the read,
  // so that a change the program makes meanwhile is hardly ever overwritten;
  // the change of the bit is itself told, and read again.
  void CheckSettings() {
    termios t{};
    if (tcgetattr(master_, &t) != 0) return;
    const bool quiet = ExtprocChangesNothing(t);
    if (((t.c_lflag & EXTPROC) != 0) != quiet) {
      t.c_lflag ^= EXTPROC;
      if (tcsetattr(master_, TCSANOW, &t) != 0) t.c_lflag ^= EXTPROC;
    }
    told_ = (t.c_lflag & EXTPROC) != 0;
    if (t.c_cflag == applied_.c_cflag && t.c_iflag == applied_.c_iflag &&
        cfgetospeed(&t) == cfgetospeed(&applied_))
      return;
    Apply(t, false);
  }

  // ---- open and close ---------------------------------------------------------------

  // False with the reason in `why`; *held says that something else holds
  // the port.
  bool OpenPort(std::string* why, bool* held) {
    *held = false;
    std::string path = "\\\\.\\" + port_;
    const unsigned long statusesBefore = statuses_ ? statuses_->StatusCount(port_) : 0;
    handle_ = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) {
      DWORD error = GetLastError();
      // A deferred open fails with the connection's status, which the
      // driver reported just before.
      const bool connectionFailed = statuses_ && statuses_->StatusCount(port_) != statusesBefore;
      *held = !connectionFailed && error == ERROR_ACCESS_DENIED;
      if (connectionFailed)
        *why = statuses_->LastStatus(port_);
      else if (*held)
        *why = "the port is open already: " + SocketHolders() + " holds it";
      else if (error == ERROR_FILE_NOT_FOUND || error == ERROR_DEVICE_REMOVED)
        *why = "the port was removed";
      else if (error == ERROR_INVALID_PARAMETER)
        *why = "invalid parameter";
      else
        *why = "error " + std::to_string(error);
      return false;
    }
    holding_ = true;
    SERIAL_TIMEOUTS to{MAXDWORD, MAXDWORD, kReadWaitMs, 0, 0};
    Ioctl(IOCTL_SERIAL_SET_TIMEOUTS, &to, sizeof to);
    termios t{};
    tcgetattr(master_, &t);
    Apply(t, true);
    // Opening raises DTR and RTS, as a serial driver does.
    Ioctl(IOCTL_SERIAL_SET_DTR, nullptr, 0);
    if (!(t.c_cflag & CRTSCTS)) Ioctl(IOCTL_SERIAL_SET_RTS, nullptr, 0);
    StartReading();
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
    StopReading();
    writerCpu_.store(-1, std::memory_order_relaxed);
    FollowWriter();
    CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    holding_ = false;
    Log("closed");
  }

  // ---- the port's data to the program ---------------------------------------------

  void StartReading() {
    readBuffer_.reset(new char[kBatch]);
    readOv_ = OVERLAPPED{};
    readOv_.hEvent = this;
    reading_ = true;
    chainEnded_ = false;
    writerExit_ = false;
    stalled_ = false;
    writer_ = std::thread([this] { WriterLoop(); });
    SendReads();
  }

  // Ends the chain of reads (cancelling the one pending) and the writer.
  void StopReading() {
    reading_ = false;
    {
      std::unique_lock<std::mutex> hold(chainLock_);
      // A read sent as the cancel went out is cancelled on the next round.
      while (!chainEnded_) {
        hold.unlock();
        CancelIo(handle_);
        hold.lock();
        chainChanged_.wait_for(hold, std::chrono::milliseconds(kPollMs), [this] { return chainEnded_; });
      }
      writerExit_ = true;
      chainChanged_.notify_all();
    }
    if (writer_.joinable()) writer_.join();
  }

  // Sends reads of the port until one stays pending, writing what each
  // brings to the program: a read that completes at once is taken here, not
  // in a nested completion. Ends when the chain passes to the writer or stops.
  void SendReads() {
    for (;;) {
      if (!reading_) {
        EndChain();
        return;
      }
      InlineRead mine{this, false, 0, 0, tInline};
      tInline = &mine;
      BOOL sent = ReadFileEx(handle_, readBuffer_.get(), kBatch, &readOv_, &Impl::ReadDone);
      tInline = mine.outer;
      if (!sent) {
        PassToWriter(0, 0, true);
        return;
      }
      // Pending: the completion goes on with the chain, maybe already has.
      if (!mine.done) return;
      if (!Deliver(mine.error, mine.bytes)) return;
    }
  }

  static void ReadDone(DWORD error, DWORD bytes, LPOVERLAPPED ov) {
    auto* self = static_cast<Impl*>(ov->hEvent);
    for (InlineRead* r = tInline; r != nullptr; r = r->outer) {
      if (r->bridge == self) {
        r->done = true;
        r->error = error;
        r->bytes = bytes;
        return;
      }
    }
    if (self->Deliver(error, bytes)) self->SendReads();
  }

  // Writes a read's bytes to the program; true when the next read may go.
  // What does not fit now passes to the writer thread, as does a failed read.
  bool Deliver(DWORD error, DWORD bytes) {
    if (!reading_) {
      EndChain();
      return false;
    }
    if (bytes == 0) {
      if (error == ERROR_SUCCESS) return true;
      PassToWriter(0, 0, true);
      return false;
    }
    ssize_t n;
    do n = write(master_, readBuffer_.get(), bytes);
    while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(bytes)) {
      // Bulk data is no conversation: its two sides keep their processors.
      writerCpu_.store(bytes <= kConversationBytes ? sched_getcpu() : -1, std::memory_order_relaxed);
      return true;
    }
    PassToWriter(n > 0 ? static_cast<size_t>(n) : 0, bytes, false);
    return false;
  }

  void PassToWriter(size_t done, size_t size, bool retry) {
    std::lock_guard<std::mutex> hold(chainLock_);
    stalled_ = true;
    stallDone_ = done;
    stallSize_ = size;
    stallRetry_ = retry;
    chainChanged_.notify_all();
  }

  void EndChain() {
    std::lock_guard<std::mutex> hold(chainLock_);
    chainEnded_ = true;
    // Under the lock: once the closer sees the end, nothing here is touched.
    chainChanged_.notify_all();
  }

  // Takes over the chain when the program does not read or a read failed,
  // then sends the next reads itself.
  void WriterLoop() {
    for (;;) {
      size_t done, size;
      bool retry;
      {
        std::unique_lock<std::mutex> hold(chainLock_);
        chainChanged_.wait(hold, [this] { return stalled_ || writerExit_; });
        if (!stalled_) return;
        stalled_ = false;
        done = stallDone_;
        size = stallSize_;
        retry = stallRetry_;
      }
      if (retry) {
        std::unique_lock<std::mutex> hold(chainLock_);
        chainChanged_.wait_for(hold, std::chrono::milliseconds(kRetryMs), [this] { return !reading_; });
      } else {
        WriteWaiting(done, size);
      }
      SendReads();
    }
  }

  // The rest of a read that found the program's side full; waits while the
  // program does not read.
  void WriteWaiting(size_t done, size_t size) {
    ULONG flushes = ReadFlushCount();
    while (done < size && reading_) {
      ssize_t n = write(master_, readBuffer_.get() + done, size - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n == 0 || errno == EAGAIN || errno == EINTR) {
        pollfd p{master_, POLLOUT, 0};
        poll(&p, 1, kPollMs);
        // The program flushed its input while these bytes waited for room:
        // they and whatever queued up behind them in the port came before
        // the flush and go. Bytes that found room at once are not held back.
        if (ReadFlushCount() != flushes) {
          ULONG mask = SERIAL_PURGE_RXCLEAR;
          Ioctl(IOCTL_SERIAL_PURGE, &mask, sizeof mask);
          break;
        }
      } else {
        Log(std::string("write to the pseudo-terminal: ") + std::strerror(errno));
        break;
      }
    }
  }

  // ---- the program's data to the port -------------------------------------------------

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
          ok = GetOverlappedResultEx(handle_, &ov, &put, kWriteWaitMs, 0);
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

  // Reads the master in packet mode: data, or a status (a flush, a change of
  // settings). A status that the writer took meanwhile comes first. A flush
  // of the program's input is counted as it is taken, under the lock that
  // ReadFlushCount also holds.
  ssize_t ReadMaster(char* buffer, size_t size) {
    std::lock_guard<std::mutex> hold(flushLock_);
    if (settingsTaken_) {
      settingsTaken_ = false;
      buffer[0] = static_cast<char>(TIOCPKT_IOCTL);
      return 1;
    }
    ssize_t n = read(master_, buffer, size);
    if (n > 0 && buffer[0] != TIOCPKT_DATA && (buffer[0] & TIOCPKT_FLUSHREAD)) ++readFlushes_;
    return n;
  }

  // The flushes of the program's input so far, a pending one included: a
  // pending status is taken here (a one-byte packet-mode read returns it
  // alone and never consumes data) and applied; a change of settings among
  // it is left for the master's thread.
  ULONG ReadFlushCount() {
    char status = TIOCPKT_DATA;
    ULONG count;
    bool settings = false;
    {
      std::lock_guard<std::mutex> hold(flushLock_);
      pollfd p{master_, POLLPRI, 0};
      if (poll(&p, 1, 0) == 1 && (p.revents & POLLPRI) && read(master_, &status, 1) == 1 &&
          status != TIOCPKT_DATA) {
        if (status & TIOCPKT_FLUSHREAD) ++readFlushes_;
        if (status & kSettingsStatus) settings = settingsTaken_ = true;
      }
      count = readFlushes_;
    }
    if (settings) Wake();
    if (status != TIOCPKT_DATA) Flushes(static_cast<unsigned char>(status));
    return count;
  }

  // A flush of the program's output discards what the port has not sent.
  // Its input was flushed by the pseudo-terminal itself: what reaches the
  // port from the far end afterwards is newer than the flush and is kept
  // (the writer drops an older backlog, see WriteWaiting).
  void Flushes(unsigned char flags) {
    if (flags & TIOCPKT_FLUSHWRITE) {
      ULONG mask = SERIAL_PURGE_TXCLEAR | SERIAL_PURGE_TXABORT;
      Ioctl(IOCTL_SERIAL_PURGE, &mask, sizeof mask);
    }
  }

  // While the port's data comes back to the program in small pieces between
  // the program's writes (a conversation), this thread waits on the processor where that
  // data was last written to the terminal: the program and the thread that
  // delivers the port's data run there, and a wake-up of this thread on
  // another, idle processor costs more than the rest of its work. Once the
  // program only writes, it may run anywhere again.
  void FollowWriter() {
    const int cpu = writerCpu_.exchange(-1, std::memory_order_relaxed);
    if (cpu == followed_) return;
    if (!haveAllowed_) {
      if (cpu < 0 || sched_getaffinity(0, sizeof allowed_, &allowed_) != 0) return;
      haveAllowed_ = true;
    }
    if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed_)) {
      if (followed_ >= 0 && sched_setaffinity(0, sizeof allowed_, &allowed_) == 0) followed_ = -1;
      return;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (sched_setaffinity(0, sizeof one, &one) == 0) followed_ = cpu;
  }

  // Waits for the master (or for `ms` when hung up) or a wake-up.
  void WaitMaster(int ms) {
    FollowWriter();
    pollfd p[2] = {{master_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(p, 2, ms) > 0 && (p[1].revents & POLLIN)) {
      uint64_t count;
      ssize_t n = read(wake_, &count, sizeof count);
      (void)n;
    }
  }

  // Whether the master reports the other end closed with nothing to read.
  bool HungUp() {
    pollfd p{master_, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) && !(p.revents & POLLIN);
  }

  void Run() {
    std::unique_ptr<char[]> buffer(new char[kBatch + 1]);
    bool loggedFailure = false;
    while (!stop_) {
      if (handle_ == INVALID_HANDLE_VALUE) {
        // No program holds the other end: it is seen to open it when the
        // hang-up ends. Meanwhile the lock follows the socket's clients.
        if (HungUp()) {
          dropping_ = false;
          FollowSocket();
          pollfd p{wake_, POLLIN, 0};
          poll(&p, 1, kPollMs);
          loggedFailure = false;
          continue;
        }
        if (dropping_) {
          FollowSocket();
          DropProgramData(buffer.get());
          continue;
        }
        std::string why;
        bool held = false;
        if (!OpenPort(&why, &held)) {
          if (held) {
            // Opened just before the lock: this program does not get the
            // port, even once it is free.
            dropping_ = true;
            LogRefusal("open of the pseudo-terminal " + pts_ + " refused: " + why +
                       "; what the program writes is dropped until it closes the pseudo-terminal");
            continue;
          }
          if (!loggedFailure) Log("cannot open the port: " + why);
          loggedFailure = true;
          pollfd p{wake_, POLLIN, 0};
          poll(&p, 1, 500);
          continue;
        }
      }
      if (!told_) CheckSettings();
      // The terminal hands its data over in pieces of its line buffer (4 KB):
      // a batch gathers them while they come full. Each read's packet byte
      // lands on the last byte of the batch so far, which is kept aside.
      size_t got = 0;
      int status = -1;  // a status read after the batch's bytes
      int error = 0;
      bool drained = false;  // the last read came short: the terminal likely holds nothing more
      for (;;) {
        char* at = buffer.get() + got;
        const char kept = *at;
        ssize_t n = ReadMaster(at, kBatch - got + 1);
        if (n <= 0) {
          error = n < 0 ? errno : EAGAIN;
          break;
        }
        const auto packet = static_cast<unsigned char>(*at);
        *at = kept;
        if (packet != TIOCPKT_DATA) {
          status = packet;
          break;
        }
        got += static_cast<size_t>(n - 1);
        drained = n - 1 < static_cast<ssize_t>(kGatherMore);
        if (kBatch - got < kPiece || drained) break;
      }
      if (got > 0 && !WritePort(buffer.get() + 1, got)) {
        ClosePort();
        continue;
      }
      if (status >= 0) {
        // A status comes alone, before the data behind it: a change of
        // settings applies before the bytes written after it.
        if (status & kSettingsStatus) CheckSettings();
        Flushes(static_cast<unsigned char>(status));
        continue;
      }
      // More may have come meanwhile: after a full batch it is read at once,
      // after a short one the wait returns at once if so.
      if (got > 0 && !drained) continue;
      if (got > 0) {
        WaitMaster(-1);
        continue;
      }
      if (error == EIO) {  // the last close of the other end
        ClosePort();
        continue;
      }
      WaitMaster(error == EAGAIN || error == EINTR ? -1 : kPollMs);
    }
    ClosePort();
  }

  std::string port_, pts_;
  void (*log_)(const std::string&);
  PortStatusTexts* statuses_;
  PtyAccess access_;
  PortHolders* holders_;
  bool locked_ = false;    // the pseudo-terminal refuses opens (the master's thread's)
  bool dropping_ = false;  // the program's data is dropped until it closes (the master's thread's)
  int master_ = -1;
  int wake_ = -1;  // eventfd: stop, or a change of settings the writer took
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  termios applied_{};
  bool told_ = false;  // the pseudo-terminal tells of changes of its settings (the master's thread's)
  std::atomic<bool> stop_{false};
  std::atomic<bool> reading_{false};
  std::atomic<bool> holding_{false};
  std::thread thread_, writer_;
  // The processor where the port's data was last written to the terminal,
  // -1 when none was since the master's thread last looked; the one that
  // thread keeps to (-1: those it was given), and those.
  std::atomic<int> writerCpu_{-1};
  int followed_ = -1;
  bool haveAllowed_ = false;
  cpu_set_t allowed_{};
  std::mutex flushLock_;
  ULONG readFlushes_ = 0;       // under flushLock_
  bool settingsTaken_ = false;  // under flushLock_

  // The chain of the port's reads: one read at a time, its bytes written
  // by its completion or, when stalled, by the writer thread.
  std::unique_ptr<char[]> readBuffer_;
  OVERLAPPED readOv_{};
  std::mutex chainLock_;
  std::condition_variable chainChanged_;
  bool chainEnded_ = false;  // under chainLock_, as are the rest
  bool writerExit_ = false;
  bool stalled_ = false;
  size_t stallDone_ = 0, stallSize_ = 0;
  bool stallRetry_ = false;
};

PtyBridge::PtyBridge(std::string port, void (*log)(const std::string&), PortStatusTexts* statuses, PtyAccess access,
                     PortHolders* holders)
    : impl_(std::make_unique<Impl>(std::move(port), log, statuses, access, holders)) {}

PtyBridge::~PtyBridge() = default;

bool PtyBridge::Start(std::string* error) { return impl_->Start(error); }

const std::string& PtyBridge::Pts() const { return impl_->Pts(); }

bool PtyBridge::Holding() const { return impl_->Holding(); }
