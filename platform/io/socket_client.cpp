// The device socket's client side: the transport that sends a process's opens
// and requests to a host, and maps the blocks that the host's driver maps
// into this process (inside an address range reserved for them).
//
// A host that takes the connection and then says nothing is given up: see
// `SocketClient::Watch` for when, and why a request that waits in the host
// for as long as its device wants is not cut short.
#include <pwd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/io/transport.h"
#include "platform/io/user.h"
#include "platform/io/wire.h"
#include "platform/ke/rtl.h"

namespace platform::io::user {
namespace {

constexpr ULONG64 kReservation = 1ull << 34;  // 16 GB of address space for mapped blocks

using Clock = std::chrono::steady_clock;
// How long the host may say nothing after a question before it is asked for
// its device list, which it answers at once whatever its requests wait for.
constexpr auto kProbeAfter = std::chrono::seconds(1);
constexpr auto kAnswerWithin = std::chrono::milliseconds(kHostAnswerMs);

class SocketClient : public Transport, public std::enable_shared_from_this<SocketClient> {
 public:
  SocketClient(int fd, void* base, std::function<void()> silent)
      : fd_(fd), base_(base), silent_(std::move(silent)) {}
  ~SocketClient() override {
    {
      std::lock_guard<std::mutex> hold(watchLock_);
      ending_ = true;
      watchCv_.notify_all();
    }
    if (watchdog_.joinable()) watchdog_.join();
    Shutdown();
    if (reader_.joinable()) reader_.join();
    close(fd_);
    munmap(base_, kReservation);
  }

  void Start() {
    Send(wire::Writer(wire::kHello).U64(reinterpret_cast<ULONG64>(base_)).U64(kReservation));
    reader_ = std::thread([this] { Read(); });
    watchdog_ = std::thread([this] { Watch(); });
  }

  void Open(const std::u16string& ntPath, ACCESS_MASK access, ULONG64 tag,
            std::function<void(NTSTATUS, ULONG64)> done) override {
    if (!Keep(&opens_, tag, done)) return done(STATUS_CONNECTION_DISCONNECTED, 0);
    Asked();
    Send(wire::Writer(wire::kOpen).U64(tag).U32(access).Text(ntPath));
  }
  std::string TakeRefusal(ULONG64 tag) override {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = refusals_.find(tag);
    if (it == refusals_.end()) return {};
    std::string why = std::move(it->second);
    refusals_.erase(it);
    return why;
  }
  void List(std::function<void(std::vector<NameEntry>)> done) override {
    ULONG64 tag;
    {
      std::unique_lock<std::mutex> hold(lock_);
      if (dead_) {
        hold.unlock();  // the answer is given without the transport's lock
        return done({});
      }
      tag = nextListTag_++;
      lists_[tag] = std::move(done);
    }
    Asked();
    Send(wire::Writer(wire::kList).U64(tag));
  }
  void CreateEvent(bool manualReset, bool initialState, std::function<void(HANDLE)> signalled,
                   std::function<void(NTSTATUS, HANDLE)> done) override {
    ULONG64 tag;
    {
      std::unique_lock<std::mutex> hold(lock_);
      if (dead_) {
        hold.unlock();  // the answer is given without the transport's lock
        return done(STATUS_CONNECTION_DISCONNECTED, nullptr);
      }
      tag = nextListTag_++;
      events_[tag] = {std::move(signalled), std::move(done)};
    }
    Asked();
    Send(wire::Writer(wire::kCreateEvent).U64(tag).U8(manualReset ? 1 : 0).U8(initialState ? 1 : 0));
  }
  void CloseEvent(HANDLE handle) override {
    {
      std::lock_guard<std::mutex> hold(lock_);
      signalled_.erase(handle);
    }
    Send(wire::Writer(wire::kCloseEvent).U64(reinterpret_cast<ULONG64>(handle)));
  }
  void CancelOpen(ULONG64 tag) override { Send(wire::Writer(wire::kCancelOpen).U64(tag)); }
  void Submit(ULONG64 file, RequestParams p, std::function<void(Result)> done) override {
    if (!Keep(&requests_, p.tag, done)) return done(Result{STATUS_CONNECTION_DISCONNECTED, 0, {}});
    Asked();
    Send(wire::Writer(wire::kRequest)
             .U64(file)
             .U64(p.tag)
             .U8(p.majorFunction)
             .U32(p.ioControlCode)
             .U32(static_cast<ULONG>(p.infoClass))
             .U32(p.outputLength)
             .Bytes(p.input.data(), p.input.size()));
  }
  void Cancel(ULONG64 file, ULONG64 tag) override { Send(wire::Writer(wire::kCancel).U64(file).U64(tag)); }
  void Close(ULONG64 file) override { Send(wire::Writer(wire::kClose).U64(file)); }
  bool Alive() const override {
    std::lock_guard<std::mutex> hold(lock_);
    return !dead_;
  }
  void Shutdown() override { shutdown(fd_, SHUT_RDWR); }

 private:
  // Files `done` under `tag` while the connection lives. False once it has
  // ended: the caller then answers without the transport's lock, which the
  // answer's own locks may not be taken under.
  template <typename Pending, typename Done>
  bool Keep(Pending* pending, ULONG64 tag, Done& done) {
    std::lock_guard<std::mutex> hold(lock_);
    if (dead_) return false;
    (*pending)[tag] = std::move(done);
    return true;
  }

  // The host is given up when it says nothing at all for kAnswerWithin after
  // a question (an open, a list, an event, a request) that followed its last
  // frame: a host that accepted the connection and went deaf, or one that
  // stopped reading. Any frame from the host ends the wait, whatever it
  // answers. A request may wait in the host for as long as its device wants
  // (a read for data, a wait for a line's events, a pending notification):
  // so after kProbeAfter of silence the host is asked for its device list,
  // which its reader answers at once, and a host that answers that is alive
  // however long its requests wait. The bound is on the host answering, not
  // on its devices. When the host is given up, `silent_` runs, and then
  // everything pending fails with STATUS_IO_TIMEOUT.
  void Watch() {
    std::unique_lock<std::mutex> hold(watchLock_);
    for (;;) {
      watchCv_.wait(hold, [this] { return ending_ || asked_; });
      if (ending_) return;
      const Clock::time_point since = askedAt_;
      if (!probed_) {
        if (watchCv_.wait_until(hold, since + kProbeAfter, [&] { return ending_ || !asked_ || askedAt_ != since; }))
          continue;
        probed_ = Probe();
        if (!probed_) {
          // Another thread is sending (or the socket is full): try again soon.
          watchCv_.wait_for(hold, std::chrono::milliseconds(100), [this] { return ending_ || !asked_; });
          if (ending_ || !asked_ || Clock::now() < since + kAnswerWithin) continue;
        }
      }
      if (watchCv_.wait_until(hold, since + kAnswerWithin, [&] { return ending_ || !asked_ || askedAt_ != since; }))
        continue;
      break;
    }
    hold.unlock();
    {
      std::lock_guard<std::mutex> state(lock_);
      endStatus_ = STATUS_IO_TIMEOUT;
    }
    if (silent_) silent_();
    Shutdown();
  }

  // A question went out: the host's next frame is waited for.
  void Asked() {
    std::lock_guard<std::mutex> hold(watchLock_);
    if (asked_ || ending_) return;
    asked_ = true;
    probed_ = false;
    askedAt_ = Clock::now();
    watchCv_.notify_all();
  }
  // A frame came from the host.
  void Heard() {
    std::lock_guard<std::mutex> hold(watchLock_);
    if (!asked_) return;
    asked_ = false;
    watchCv_.notify_all();
  }
  // Asks for the device list without waiting on the socket or on another
  // sender (the watch must keep its time); false when it could not be sent.
  // Called under watchLock_.
  bool Probe() {
    ULONG64 tag;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (dead_) return true;
      tag = nextListTag_++;
      lists_[tag] = [](std::vector<NameEntry>) {};
    }
    std::vector<UCHAR> frame = wire::Writer(wire::kList).U64(tag).Frame();
    std::unique_lock<std::mutex> sending(sendLock_, std::try_to_lock);
    // A frame this small goes whole or not at all.
    if (sending.owns_lock() && send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
                                   static_cast<ssize_t>(frame.size()))
      return true;
    std::lock_guard<std::mutex> hold(lock_);
    lists_.erase(tag);
    return false;
  }

  void Send(const wire::Writer& w) {
    std::vector<UCHAR> frame = w.Frame();
    std::lock_guard<std::mutex> hold(sendLock_);
    SIZE_T sent = 0;
    while (sent < frame.size()) {
      ssize_t n = send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the reader sees the end and fails what is pending
      sent += static_cast<SIZE_T>(n);
    }
  }

  // Reads one frame with any descriptors that came with it.
  bool ReadFrame(std::vector<UCHAR>* body, std::vector<int>* fds) {
    UCHAR head[4];
    if (!ReadBytes(head, 4, fds)) return false;
    Heard();
    ULONG n = head[0] | head[1] << 8 | head[2] << 16 | static_cast<ULONG>(head[3]) << 24;
    if (n == 0 || n > wire::kMaxFrame) return false;
    body->resize(n);
    return ReadBytes(body->data(), n, fds);
  }
  bool ReadBytes(UCHAR* at, SIZE_T n, std::vector<int>* fds) {
    while (n) {
      iovec iov{at, n};
      char control[CMSG_SPACE(sizeof(int) * wire::kMaxPieces)];
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t got = recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
        if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS) {
          SIZE_T count = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
          for (SIZE_T i = 0; i < count; ++i) {
            int f;
            std::memcpy(&f, CMSG_DATA(cm) + i * sizeof(int), sizeof f);
            fds->push_back(f);
          }
        }
      }
      at += got;
      n -= static_cast<SIZE_T>(got);
    }
    return true;
  }

  void Read() {
    std::vector<UCHAR> body;
    std::vector<int> fds;
    while (ReadFrame(&body, &fds)) {
      wire::Reader r(body.data(), body.size());
      UCHAR kind = r.U8();
      if (kind == wire::kOpened) {
        ULONG64 tag = r.U64();
        auto status = static_cast<NTSTATUS>(r.U32());
        ULONG64 file = r.U64();
        if (!NT_SUCCESS(status) && !r.Finished()) {
          std::u16string why = r.Text(1024);
          std::lock_guard<std::mutex> hold(lock_);
          if (r.ok() && opens_.count(tag)) refusals_[tag] = Utf16ToUtf8(why);
        }
        auto done = Take(opens_, tag);
        if (done) done(status, file);
      } else if (kind == wire::kCompleted) {
        ULONG64 tag = r.U64();
        auto status = static_cast<NTSTATUS>(r.U32());
        ULONG64 information = r.U64();
        std::vector<UCHAR> output = r.Bytes();
        auto done = Take(requests_, tag);
        if (done) done(Result{status, static_cast<ULONG_PTR>(information), std::move(output)});
      } else if (kind == wire::kNames) {
        ULONG64 tag = r.U64();
        ULONG n = r.U32();
        std::vector<NameEntry> names;
        for (ULONG i = 0; i < n && r.ok(); ++i) {
          std::u16string name = r.Text(), target = r.Text();
          names.push_back({Utf16ToUtf8(name), Utf16ToUtf8(target)});
        }
        auto done = Take(lists_, tag);
        if (done) done(std::move(names));
      } else if (kind == wire::kEventCreated) {
        ULONG64 tag = r.U64();
        auto status = static_cast<NTSTATUS>(r.U32());
        auto handle = reinterpret_cast<HANDLE>(r.U64());
        PendingEvent pending;
        {
          std::lock_guard<std::mutex> hold(lock_);
          auto it = events_.find(tag);
          if (it != events_.end()) {
            pending = std::move(it->second);
            events_.erase(it);
            if (NT_SUCCESS(status)) signalled_[handle] = pending.signalled;
          }
        }
        if (pending.done) pending.done(status, handle);
      } else if (kind == wire::kEventSignalled) {
        auto handle = reinterpret_cast<HANDLE>(r.U64());
        std::function<void(HANDLE)> tell;
        {
          std::lock_guard<std::mutex> hold(lock_);
          auto it = signalled_.find(handle);
          if (it != signalled_.end()) tell = it->second;
        }
        if (tell) tell(handle);
      } else if (kind == wire::kMap) {
        ULONG64 address = r.U64(), size = r.U64();
        ULONG n = r.U32();
        if (!InReservation(address, size)) n = 0;
        for (ULONG i = 0; i < n && r.ok() && i < fds.size(); ++i) {
          ULONG64 offset = r.U64(), length = r.U64(), viewOffset = r.U64();
          if (InReservation(address + viewOffset, length))
            mmap(reinterpret_cast<void*>(address + viewOffset), length, PROT_READ | PROT_WRITE,
                 MAP_SHARED | MAP_FIXED, fds[i], static_cast<off_t>(offset));
        }
      } else if (kind == wire::kUnmap) {
        ULONG64 address = r.U64(), size = r.U64();
        if (InReservation(address, size))
          mmap(reinterpret_cast<void*>(address), size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE,
               -1, 0);
      }
      for (int f : fds) close(f);
      fds.clear();
    }
    for (int f : fds) close(f);
    {
      // Nothing more will come: the watch ends.
      std::lock_guard<std::mutex> hold(watchLock_);
      ending_ = true;
      watchCv_.notify_all();
    }
    std::map<ULONG64, std::function<void(NTSTATUS, ULONG64)>> opens;
    std::map<ULONG64, std::function<void(Result)>> requests;
    std::map<ULONG64, std::function<void(std::vector<NameEntry>)>> lists;
    NTSTATUS end;
    {
      std::lock_guard<std::mutex> hold(lock_);
      dead_ = true;
      end = endStatus_;
      opens.swap(opens_);
      requests.swap(requests_);
      lists.swap(lists_);
    }
    for (auto& [tag, done] : lists) done({});
    std::map<ULONG64, PendingEvent> events;
    {
      std::lock_guard<std::mutex> hold(lock_);
      events.swap(events_);
    }
    for (auto& [tag, e] : events) e.done(end, nullptr);
    for (auto& [tag, done] : opens) done(end, 0);
    for (auto& [tag, done] : requests) done(Result{end, 0, {}});
  }

  bool InReservation(ULONG64 address, ULONG64 length) const {
    auto base = reinterpret_cast<ULONG64>(base_);
    return length && address >= base && address + length <= base + kReservation && address + length > address;
  }

  template <typename F>
  F Take(std::map<ULONG64, F>& from, ULONG64 tag) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = from.find(tag);
    if (it == from.end()) return nullptr;
    F f = std::move(it->second);
    from.erase(it);
    return f;
  }

  int fd_;
  void* base_;
  std::function<void()> silent_;
  std::thread reader_;
  std::mutex sendLock_;
  std::mutex watchLock_;  // guards the watch's state below; taken before lock_ and sendLock_, never after
  std::condition_variable watchCv_;
  bool asked_ = false;   // a question went out after the host's last frame, at askedAt_
  bool probed_ = false;  // the device list was asked for in this silence
  bool ending_ = false;  // the connection is over (or the client goes): the watch ends
  Clock::time_point askedAt_;
  std::thread watchdog_;
  mutable std::mutex lock_;  // guards opens_, requests_, lists_, events_, signalled_, dead_, endStatus_
  std::map<ULONG64, std::function<void(NTSTATUS, ULONG64)>> opens_;
  std::map<ULONG64, std::string> refusals_;  // the host's reasons, until TakeRefusal
  std::map<ULONG64, std::function<void(Result)>> requests_;
  std::map<ULONG64, std::function<void(std::vector<NameEntry>)>> lists_;
  ULONG64 nextListTag_ = 1;
  struct PendingEvent {
    std::function<void(HANDLE)> signalled;
    std::function<void(NTSTATUS, HANDLE)> done;
  };
  std::map<ULONG64, PendingEvent> events_;
  std::map<HANDLE, std::function<void(HANDLE)>> signalled_;
  bool dead_ = false;
  NTSTATUS endStatus_ = STATUS_CONNECTION_DISCONNECTED;  // what pending work fails with at the end
};

// A user's name, or the number when the user has none.
std::string UserName(uid_t uid) {
  passwd entry{}, *found = nullptr;
  char buffer[1024];
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) return found->pw_name;
  return std::to_string(uid);
}

// Whoever serves the socket hears every open and request, passwords among
// them: only a server of root's or of this process's own user is spoken to.
bool ServedByTrustedUser(int fd, const std::string& path, std::string* error) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    if (error) *error = "cannot tell who serves " + path + ": " + std::strerror(errno);
    return false;
  }
  if (peer.uid == 0 || peer.uid == geteuid()) return true;
  if (error) *error = path + " is served by user " + UserName(peer.uid) + ", not by root or you";
  return false;
}

}  // namespace

std::string SocketPathProblem(const std::string& path) {
  constexpr size_t kLongest = sizeof(sockaddr_un::sun_path) - 1;  // and its closing zero
  if (path.size() <= kLongest) return {};
  return "the socket path " + path + " is " + std::to_string(path.size()) + " bytes long: a client can name at most " +
         std::to_string(kLongest);
}

std::string NoAnswerText(const std::string& path) {
  return "the host at " + path + " did not answer within " + std::to_string(kHostAnswerMs / 1000) + " s";
}

std::shared_ptr<Transport> SocketTransport(const std::string& path, std::string* error, std::function<void()> silent) {
  sockaddr_un addr{};
  if (const std::string problem = SocketPathProblem(path); !problem.empty()) {
    if (error) *error = problem;
    return nullptr;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (error) *error = std::string("cannot make a socket to reach ") + path + ": " + std::strerror(errno);
    return nullptr;
  }
  // A host that has stopped accepting leaves its queue of connections full,
  // and a connect waits for room in it: as long as the send time-out, which
  // is lifted again once connected (a send cut short would break a frame).
  timeval bound{static_cast<time_t>(kHostAnswerMs / 1000), static_cast<suseconds_t>(kHostAnswerMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (error)
      *error = errno == EAGAIN ? NoAnswerText(path) : "cannot connect to " + path + ": " + std::strerror(errno);
    close(fd);
    return nullptr;
  }
  timeval none{};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  if (!ServedByTrustedUser(fd, path, error)) {
    close(fd);
    return nullptr;
  }
  void* base = mmap(nullptr, kReservation, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) {
    if (error) *error = "cannot reserve address space for mapped blocks";
    close(fd);
    return nullptr;
  }
  auto client = std::make_shared<SocketClient>(fd, base, std::move(silent));
  client->Start();
  return client;
}

}  // namespace platform::io::user
