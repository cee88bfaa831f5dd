// The device socket's host side: accepting clients, reading their messages,
// running their opens and requests, and sending replies and mappings back
// through one writer thread per connection (completions may come at
// DISPATCH_LEVEL and must not wait for a slow client).
#include "platform/io/socket_server.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/io/descriptor_reserve.h"
#include "platform/io/internal.h"
#include "platform/io/mdl.h"
#include "platform/io/transport.h"
#include "platform/io/user_budget.h"
#include "platform/io/wire.h"

namespace platform::io {
namespace {

using Log = DeviceSocketServer::Log;

// What one client may cost the host. A frame's body is read into room that
// grows with what arrived, not with what its length announces; a request's
// output room is what the request can return: no control request returns a
// record above 80 KiB, and nothing else more than a mebibyte at once.
constexpr SIZE_T kFirstFrameRoom = 4096;
constexpr ULONG kMaxControlOutput = 128u << 10;
constexpr ULONG kMaxOtherOutput = 1u << 20;
// Replies a client does not read are held up to this much; beyond it the
// connection is closed.
constexpr SIZE_T kMaxQueuedReplyBytes = 8u << 20;
// A connection whose queued replies reached this much gives the allocator's
// free memory back to the system when it ends.
constexpr SIZE_T kTrimAfter = 256u << 10;
// Connections one user may hold open at once (each costs two threads).
constexpr long kMaxConnectionsPerUser = 64;
// What one user's connections hold together (frames beyond the first room
// of each, requests under way, replies not yet sent, mapped blocks) is
// counted in a UserBudget. A frame or a request that would pass its cap is
// refused with STATUS_QUOTA_EXCEEDED (a frame is read and dropped), a
// mapped block is refused, and once the user holds the cap, the user's
// connections read no more requests until replies have gone.
constexpr SIZE_T kBudgetMiB = UserBudget::kPerUser >> 20;
// How long an acceptor that met a lack of descriptors or memory waits
// before it accepts again, and how many waiting clients it turns away then.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr int kShedAtOnce = 64;
// Handles (files, events, opens on their way) one connection may hold.
constexpr SIZE_T kMaxHandlesPerConnection = 1024;
// Allocations from this size on are mapped from the system on their own
// and unmapped when freed (the allocator would otherwise raise the size
// after the first large free and keep later large buffers in its heaps).
constexpr int kOwnMappingFrom = 256 << 10;

// What the socket's connections share: each user's budget.
struct Limits {
  UserBudget budget;
};

// Whether a client of `process` may take another descriptor (see
// ClientMayTakeDescriptor: one shortage is logged once, whatever the
// descriptors were for).
bool MayTakeDescriptor(const Process& process, const Log& log, const std::string& who, const std::string& what) {
  return ClientMayTakeDescriptor(process, who, what, log);
}

// A frame's body as it arrives. A small one lives in the connection's own
// room; a larger one is mapped from the system on its own and unmapped once
// its frame is handled, so that its memory goes back to the system.
class FrameBody {
 public:
  FrameBody() = default;
  FrameBody(const FrameBody&) = delete;
  FrameBody& operator=(const FrameBody&) = delete;
  ~FrameBody() { Release(); }

  UCHAR* data() { return mapped_ != nullptr ? mapped_ : small_; }
  SIZE_T size() const { return size_; }
  // Keeps what it holds; false when no memory could be mapped.
  bool Resize(SIZE_T n) {
    if (n <= sizeof small_ && mapped_ == nullptr) {
      size_ = n;
      return true;
    }
    const SIZE_T page = static_cast<SIZE_T>(sysconf(_SC_PAGESIZE));
    const SIZE_T need = (n + page - 1) / page * page;
    if (mapped_ == nullptr) {
      void* p = mmap(nullptr, need, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) return false;
      std::memcpy(p, small_, size_);
      mapped_ = static_cast<UCHAR*>(p);
      mappedSize_ = need;
    } else if (need > mappedSize_) {
      // A new mapping and a copy (the room doubles, so each byte is copied
      // about once): unlike mremap, what race detectors follow.
      void* p = mmap(nullptr, need, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) return false;
      std::memcpy(p, mapped_, size_);
      munmap(mapped_, mappedSize_);
      mapped_ = static_cast<UCHAR*>(p);
      mappedSize_ = need;
    }
    size_ = n;
    return true;
  }
  // Empty again; a mapping goes back to the system.
  void Release() {
    if (mapped_ != nullptr) munmap(mapped_, mappedSize_);
    mapped_ = nullptr;
    mappedSize_ = 0;
    size_ = 0;
  }

 private:
  UCHAR small_[kFirstFrameRoom];
  UCHAR* mapped_ = nullptr;
  SIZE_T mappedSize_ = 0;
  SIZE_T size_ = 0;
};

struct Outgoing {
  std::vector<UCHAR> frame;
  std::vector<int> fds;  // owned; closed once sent

  // What it holds while queued, as counted in its user's budget: its frame,
  // the allocator's header of it and its place in the queue (replies are
  // often small, and their overheads add up).
  SIZE_T Cost() const { return frame.capacity() + 2 * sizeof(void*) + sizeof(Outgoing); }
};

class Connection;

// A client process: identity from the peer credentials, views placed in the
// address range the client reserved for them and counted in its user's
// budget while they are mapped.
class SocketProcess : public Process {
 public:
  SocketProcess(ULONG pid, std::string image, ULONG uid, ULONG gid, std::vector<ULONG> groups, ULONG session,
                std::shared_ptr<Limits> limits)
      : Process(pid, std::move(image), uid, gid, std::move(groups), session), limits_(std::move(limits)) {}
  ~SocketProcess() override {
    for (auto& [address, size] : views_) limits_->budget.Give(UserId(), size);
  }

  void Bind(std::weak_ptr<Connection> c, ULONG64 base, ULONG64 size) {
    std::lock_guard<std::mutex> hold(lock_);
    connection_ = std::move(c);
    base_ = base;
    size_ = size;
  }
  ULONG_PTR MapView(const std::vector<ViewPiece>& pieces, SIZE_T size) override;
  bool UnmapView(ULONG_PTR address) override;
  SIZE_T MappedViews() const override {
    std::lock_guard<std::mutex> hold(lock_);
    return views_.size();
  }

 private:
  const std::shared_ptr<Limits> limits_;
  mutable std::mutex lock_;
  std::weak_ptr<Connection> connection_;
  ULONG64 base_ = 0;
  ULONG64 size_ = 0;
  std::map<ULONG64, ULONG64> views_;  // address -> size
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(int fd, std::shared_ptr<SocketProcess> process, Log log, DeviceSocketServer::OpenRefused refused,
             std::shared_ptr<Limits> limits)
      : fd_(fd),
        process_(std::move(process)),
        log_(std::move(log)),
        refused_(std::move(refused)),
        limits_(std::move(limits)) {}
  ~Connection() { close(fd_); }

  void Run();  // the reader; returns when the connection has ended
  void Send(Outgoing out) {
    bool overflow = false;
    {
      std::lock_guard<std::mutex> hold(queueLock_);
      if (!closing_ && !overflowed_ && queuedBytes_ + out.frame.size() <= kMaxQueuedReplyBytes) {
        queuedBytes_ += out.frame.size();
        limits_->budget.Charge(process_->UserId(), out.Cost());
        heldMuch_ = heldMuch_ || queuedBytes_ >= kTrimAfter;
        queue_.push_back(std::move(out));
        queueCv_.notify_one();
        return;
      }
      overflow = !closing_ && !overflowed_;
      if (overflow) overflowed_ = true;
    }
    for (int f : out.fds) close(f);
    if (!overflow) return;
    log_(process_.get(), "replies not read",
         Who() + ": more than " + std::to_string(kMaxQueuedReplyBytes >> 20) +
             " MiB of replies not read; connection closed");
    Shutdown();
  }
  // Ends the connection: the reader takes no further request, even one
  // already in the socket, as none could be answered.
  void Shutdown() {
    shut_.store(true);
    shutdown(fd_, SHUT_RDWR);
  }
  const std::shared_ptr<SocketProcess>& process() const { return process_; }
  // Whether one of the connection's handles is open on the device.
  bool HoldsDevice(const DeviceBlock* device) {
    std::lock_guard<std::mutex> hold(filesLock_);
    for (const auto& [id, h] : files_)
      if (h.get()->device == device) return true;
    return false;
  }
  std::string Who() const {
    return "client " + std::to_string(process_->ProcessId()) + " (" + process_->ImageName() + ", user " +
           UserNameOf(process_->UserId()) + ")";
  }
  const Log& log() const { return log_; }
  // Logs `what` and what the user's connections hold (or would hold with
  // what was refused), once for each time the user reaches the cap.
  void TellOverBudget(const std::string& what, SIZE_T held, bool would) {
    if (limits_->budget.FirstRefusal(process_->UserId()))
      log_(process_.get(), "over the user's budget",
           Who() + ": " + what + ": the user's connections " + (would ? "would hold " : "hold ") +
               std::to_string(held) + " bytes (at most " + std::to_string(kBudgetMiB) + " MiB)");
  }

 private:
  bool Handle(const UCHAR* body, SIZE_T size, std::string* why);
  // Answers the request of a frame that was refused (its first bytes in
  // body_) with `status`; false when the frame holds no request to answer.
  bool AnswerRefused(NTSTATUS status);
  void Writer();
  // Waits while the user's connections hold the budget's cap; false when the
  // connection ended meanwhile.
  bool WaitForRoom();
  void Teardown();
  bool ReadAll(void* p, SIZE_T n);
  enum class Body { kRead, kRefused, kEnded };
  Body ReadBody(ULONG n);

  // Under filesLock_: the handles the connection holds and may still get.
  SIZE_T HandlesHeld() const { return files_.size() + static_cast<SIZE_T>(opensInFlight_) + events_; }

  int fd_;
  std::shared_ptr<SocketProcess> process_;
  Log log_;
  DeviceSocketServer::OpenRefused refused_;
  std::shared_ptr<Limits> limits_;
  FrameBody body_;
  SIZE_T charged_ = 0;       // of body_, counted in the user's budget
  bool heldLarge_ = false;   // a frame of this connection reached a mebibyte
  bool heldMuch_ = false;    // its queued replies reached kTrimAfter (under queueLock_)
  bool hello_ = false;

  std::mutex queueLock_;  // guards queue_, queuedBytes_, overflowed_ and closing_
  std::condition_variable queueCv_;
  std::deque<Outgoing> queue_;
  SIZE_T queuedBytes_ = 0;
  bool overflowed_ = false;
  bool closing_ = false;
  std::atomic<bool> shut_{false};  // Shutdown was called
  std::thread writer_;

  std::mutex filesLock_;  // guards files_, nextFile_, opensInFlight_, events_
  std::condition_variable opensCv_;
  std::map<ULONG64, FileHandle> files_;
  ULONG64 nextFile_ = 1;
  long opensInFlight_ = 0;
  SIZE_T events_ = 0;
};

ULONG_PTR SocketProcess::MapView(const std::vector<ViewPiece>& pieces, SIZE_T size) {
  std::shared_ptr<Connection> c;
  {
    std::lock_guard<std::mutex> hold(lock_);
    c = connection_.lock();
  }
  if (!c || pieces.size() > wire::kMaxPieces) return 0;
  // Each piece's memory file travels as a descriptor of its own until sent.
  if (!MayTakeDescriptor(*this, c->log(), c->Who(), "a mapped block")) return 0;
  SIZE_T held = 0;
  if (!limits_->budget.Take(UserId(), size, &held)) {
    c->TellOverBudget("a mapped block of " + std::to_string(size) + " bytes refused", held, true);
    return 0;
  }
  Outgoing out;
  auto fail = [&] {
    for (int f : out.fds) close(f);
    limits_->budget.Give(UserId(), size);
    return ULONG_PTR{0};
  };
  for (const ViewPiece& p : pieces) {
    const int f = fcntl(p.fd, F_DUPFD_CLOEXEC, 0);
    if (f < 0) {
      c->log()(
          c->process().get(), "mapped block refused",
          c->Who() + ": a mapped block refused: its memory file could not be passed on (" + std::strerror(errno) + ")");
      return fail();
    }
    out.fds.push_back(f);
  }
  ULONG64 address = 0;
  {
    std::lock_guard<std::mutex> hold(lock_);
    ULONG64 at = base_;
    for (auto& [a, s] : views_) {
      if (a - at >= size) break;
      at = a + s;
    }
    if (at + size > base_ + size_) return fail();
    address = at;
    views_[address] = size;
  }
  wire::Writer w(wire::kMap);
  w.U64(address).U64(size).U32(static_cast<ULONG>(pieces.size()));
  for (const ViewPiece& p : pieces) w.U64(p.offset).U64(p.length).U64(p.viewOffset);
  out.frame = w.Frame();
  c->Send(std::move(out));
  return static_cast<ULONG_PTR>(address);
}

bool SocketProcess::UnmapView(ULONG_PTR address) {
  std::shared_ptr<Connection> c;
  ULONG64 size;
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = views_.find(address);
    if (it == views_.end()) return false;
    size = it->second;
    views_.erase(it);
    c = connection_.lock();
  }
  limits_->budget.Give(UserId(), size);
  if (c) c->Send({wire::Writer(wire::kUnmap).U64(address).U64(size).Frame(), {}});
  return true;
}

bool Connection::ReadAll(void* p, SIZE_T n) {
  auto* at = static_cast<char*>(p);
  while (n) {
    ssize_t got = recv(fd_, at, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += got;
    n -= static_cast<SIZE_T>(got);
  }
  return true;
}

// The room grows as bytes arrive (doubling), so an announced length costs
// nothing until its bytes are there. Room beyond the first is counted in
// the user's budget; once that has no more, the rest of the frame is read
// and dropped (body_ keeps its first bytes).
Connection::Body Connection::ReadBody(ULONG n) {
  body_.Release();
  const ULONG user = process_->UserId();
  while (body_.size() < n) {
    const SIZE_T have = body_.size();
    const SIZE_T room = std::min<SIZE_T>(n - have, std::max(kFirstFrameRoom, have));
    const SIZE_T beyond = have + room > kFirstFrameRoom ? have + room - kFirstFrameRoom : 0;
    SIZE_T held = 0;
    bool refused = false;
    if (beyond > charged_) {
      if (limits_->budget.Take(user, beyond - charged_, &held)) {
        charged_ = beyond;
      } else {
        refused = true;
        TellOverBudget("a frame of " + std::to_string(n) + " bytes refused", held, true);
      }
    }
    if (!refused && !body_.Resize(have + room)) {
      refused = true;
      log_(process_.get(), "frame refused for want of memory",
           Who() + ": a frame of " + std::to_string(n) + " bytes refused, no memory for it");
    }
    if (refused) {
      UCHAR drop[16384];
      for (SIZE_T left = n - have; left > 0;) {
        const SIZE_T part = std::min(left, sizeof drop);
        if (!ReadAll(drop, part)) return Body::kEnded;
        left -= part;
      }
      return Body::kRefused;
    }
    heldLarge_ = heldLarge_ || have + room >= (1u << 20);
    if (!ReadAll(body_.data() + have, room)) return Body::kEnded;
  }
  return Body::kRead;
}

bool Connection::AnswerRefused(NTSTATUS status) {
  wire::Reader r(body_.data(), body_.size());
  const UCHAR kind = r.U8();
  if (kind == wire::kRequest) {
    r.U64();  // the file
    const ULONG64 tag = r.U64();
    Send({wire::Writer(wire::kCompleted).U64(tag).U32(static_cast<ULONG>(status)).U64(0).Bytes(nullptr, 0).Frame(),
          {}});
    return r.ok();
  }
  if (kind == wire::kOpen) {
    const ULONG64 tag = r.U64();
    Send({wire::Writer(wire::kOpened).U64(tag).U32(static_cast<ULONG>(status)).U64(0).Frame(), {}});
    return r.ok();
  }
  return false;
}

void Connection::Writer() {
  for (;;) {
    Outgoing out;
    {
      std::unique_lock<std::mutex> hold(queueLock_);
      queueCv_.wait(hold, [this] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;
      out = std::move(queue_.front());
      queue_.pop_front();
      queuedBytes_ -= out.frame.size();
    }
    SIZE_T sent = 0;
    bool failed = false;
    while (sent < out.frame.size() && !failed) {
      iovec iov{out.frame.data() + sent, out.frame.size() - sent};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      std::vector<char> control;
      if (sent == 0 && !out.fds.empty()) {
        control.assign(CMSG_SPACE(sizeof(int) * out.fds.size()), 0);
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(sizeof(int) * out.fds.size());
        std::memcpy(CMSG_DATA(cm), out.fds.data(), sizeof(int) * out.fds.size());
      }
      ssize_t n = sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) failed = true;
      else sent += static_cast<SIZE_T>(n);
    }
    for (int f : out.fds) close(f);
    limits_->budget.Give(process_->UserId(), out.Cost());
    if (failed) Shutdown();
  }
}

bool Connection::WaitForRoom() {
  const ULONG user = process_->UserId();
  if (!limits_->budget.Full(user)) return true;
  TellOverBudget("its requests wait until replies are read", limits_->budget.Held(user), false);
  // Room comes as any of the user's connections sends its replies; the
  // connection ends meanwhile when the client goes or the server stops.
  while (limits_->budget.Full(user)) {
    pollfd p{fd_, POLLRDHUP, 0};
    const int ready = poll(&p, 1, 50);
    if (ready > 0 || (ready < 0 && errno != EINTR)) return false;
  }
  return true;
}

void Connection::Run() {
  try {
    writer_ = std::thread([self = shared_from_this()] { self->Writer(); });
  } catch (const std::system_error& e) {
    log_(process_.get(), "no thread for replies",
         Who() + ": connection closed: no thread for its replies (" + e.what() + ")");
    Teardown();
    return;
  }
  std::string why;
  for (;;) {
    if (shut_.load() || !WaitForRoom()) break;
    UCHAR head[4];
    if (!ReadAll(head, 4)) break;
    ULONG n = head[0] | head[1] << 8 | head[2] << 16 | static_cast<ULONG>(head[3]) << 24;
    if (n == 0 || n > wire::kMaxFrame) {
      why = "frame length " + std::to_string(n);
      break;
    }
    const Body got = ReadBody(n);
    bool go = got == Body::kRead     ? Handle(body_.data(), body_.size(), &why)
              : got == Body::kRefused ? hello_ && AnswerRefused(STATUS_QUOTA_EXCEEDED)
                                      : false;
    if (got == Body::kEnded) why = "truncated frame";
    if (got == Body::kRefused && !go) why = "a refused frame of kind " + std::to_string(body_.data()[0]);
    // The frame's memory goes as soon as it is handled.
    body_.Release();
    limits_->budget.Give(process_->UserId(), charged_);
    charged_ = 0;
    if (!go) break;
  }
  if (!why.empty())
    log_(process_.get(), "malformed message", Who() + ": malformed message (" + why + "); connection closed");
  Teardown();
}

bool Connection::Handle(const UCHAR* body, SIZE_T size, std::string* why) {
  wire::ClientMessage m;
  if (!wire::ParseClientMessage(body, size, &m, why)) return false;
  if (hello_ == (m.kind == wire::kHello)) {
    *why = hello_ ? "second greeting" : "no greeting";
    return false;
  }
  auto self = shared_from_this();
  auto find = [&](ULONG64 id, bool remove) {
    std::lock_guard<std::mutex> hold(filesLock_);
    auto it = files_.find(id);
    if (it == files_.end()) return FileHandle{};
    FileHandle h = it->second;
    if (remove) files_.erase(it);
    return h;
  };
  switch (m.kind) {
    case wire::kHello:
      hello_ = true;
      process_->Bind(weak_from_this(), m.base, m.size);
      return true;
    case wire::kList: {
      std::vector<NameEntry> names = ListNames();
      wire::Writer w(wire::kNames);
      w.U64(m.tag).U32(static_cast<ULONG>(names.size()));
      for (auto& n : names) w.Text(Widen(n.name)).Text(Widen(n.target));
      Send({w.Frame(), {}});
      return true;
    }
    case wire::kOpen: {
      const ULONG64 tag = m.tag;
      {
        std::lock_guard<std::mutex> hold(filesLock_);
        if (HandlesHeld() >= kMaxHandlesPerConnection) {
          log_(process_.get(), "open refused for want of handles",
               Who() + ": an open refused, the connection holds " + std::to_string(kMaxHandlesPerConnection) +
                   " handles");
          Send({wire::Writer(wire::kOpened).U64(tag).U32(static_cast<ULONG>(STATUS_QUOTA_EXCEEDED)).U64(0).Frame(),
                {}});
          return true;
        }
        ++opensInFlight_;
      }
      Open(process_, m.path, m.access, tag, [self, tag, path = m.path](NTSTATUS status, FileHandle h) {
        std::string why;
        if (!NT_SUCCESS(status) && self->refused_)
          why = self->refused_(*self->process_,
                               "client " + std::to_string(self->process_->ProcessId()) + " (" +
                                   self->process_->ImageName() + ")",
                               Narrow(path), status);
        ULONG64 id = 0;
        {
          std::lock_guard<std::mutex> hold(self->filesLock_);
          if (h) {
            id = self->nextFile_++;
            self->files_[id] = h;
          }
          --self->opensInFlight_;
          self->opensCv_.notify_all();
        }
        wire::Writer opened(wire::kOpened);
        opened.U64(tag).U32(static_cast<ULONG>(status)).U64(id);
        if (!why.empty()) opened.Text(Widen(why));
        self->Send({opened.Frame(), {}});
      });
      return true;
    }
    case wire::kCancelOpen:
      CancelOpens(process_.get(), m.tag);
      return true;
    case wire::kCreateEvent: {
      {
        std::lock_guard<std::mutex> hold(filesLock_);
        if (HandlesHeld() >= kMaxHandlesPerConnection) {
          log_(
              process_.get(), "event refused for want of handles",
              Who() + ": event refused, the connection holds " + std::to_string(kMaxHandlesPerConnection) + " handles");
          Send({wire::Writer(wire::kEventCreated).U64(m.tag).U32(static_cast<ULONG>(STATUS_QUOTA_EXCEEDED)).U64(0)
                    .Frame(),
                {}});
          return true;
        }
        ++events_;  // counted before it exists, so that no two creates pass the cap together
      }
      HANDLE handle = nullptr;
      std::weak_ptr<Connection> weak = self;
      NTSTATUS status = CreateUserEvent(
          process_, m.manualReset, m.initialState,
          [weak](HANDLE h) {
            if (auto c = weak.lock())
              c->Send({wire::Writer(wire::kEventSignalled).U64(reinterpret_cast<ULONG64>(h)).Frame(), {}});
          },
          &handle);
      if (!NT_SUCCESS(status)) {
        std::lock_guard<std::mutex> hold(filesLock_);
        --events_;
      }
      Send({wire::Writer(wire::kEventCreated)
                .U64(m.tag)
                .U32(static_cast<ULONG>(status))
                .U64(reinterpret_cast<ULONG64>(handle))
                .Frame(),
            {}});
      return true;
    }
    case wire::kCloseEvent:
      if (NT_SUCCESS(CloseUserEvent(process_.get(), reinterpret_cast<HANDLE>(m.handle)))) {
        std::lock_guard<std::mutex> hold(filesLock_);
        if (events_ > 0) --events_;
      }
      return true;
    case wire::kRequest: {
      const ULONG64 tag = m.tag;
      FileHandle h = find(m.file, false);
      if (!h) {
        Send({wire::Writer(wire::kCompleted).U64(tag).U32(static_cast<ULONG>(STATUS_INVALID_HANDLE)).U64(0)
                  .Bytes(nullptr, 0).Frame(), {}});
        return true;
      }
      RequestParams p;
      p.majorFunction = m.majorFunction;
      p.ioControlCode = m.ioControlCode;
      p.infoClass = static_cast<FILE_INFORMATION_CLASS>(m.infoClass);
      const bool control =
          m.majorFunction == IRP_MJ_DEVICE_CONTROL || m.majorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL;
      p.outputLength = std::min(m.outputLength, control ? kMaxControlOutput : kMaxOtherOutput);
      // The request's buffers take the place of its frame in the budget
      // until it completes.
      const ULONG user = process_->UserId();
      const SIZE_T cost = m.input.size() + p.outputLength;
      limits_->budget.Give(user, charged_);
      charged_ = 0;
      SIZE_T held = 0;
      if (!limits_->budget.Take(user, cost, &held)) {
        TellOverBudget("a request refused", held, true);
        Send({wire::Writer(wire::kCompleted).U64(tag).U32(static_cast<ULONG>(STATUS_QUOTA_EXCEEDED)).U64(0)
                  .Bytes(nullptr, 0).Frame(), {}});
        return true;
      }
      p.input = std::move(m.input);
      p.tag = tag;
      Submit(h, std::move(p), [self, tag, user, cost](const Completion& c) {
        self->limits_->budget.Give(user, cost);
        self->Send({wire::Writer(wire::kCompleted).U64(tag).U32(static_cast<ULONG>(c.status)).U64(c.information)
                        .Bytes(c.output, c.outputLength).Frame(), {}});
      });
      return true;
    }
    case wire::kCancel:
      if (FileHandle h = find(m.file, false)) Cancel(h, m.tag);
      return true;
    case wire::kClose:
      if (FileHandle h = find(m.file, true)) Close(h);
      return true;
    default:
      *why = "unexpected kind";
      return false;
  }
}

void Connection::Teardown() {
  CloseUserEvents(process_.get());
  CancelOpens(process_.get());
  std::map<ULONG64, FileHandle> files;
  {
    std::unique_lock<std::mutex> hold(filesLock_);
    opensCv_.wait(hold, [this] { return opensInFlight_ == 0; });
    files.swap(files_);
  }
  for (auto& [id, h] : files) Close(h);
  WaitForCloses();
  SIZE_T left = DropMappingsOf(process_.get());
  if (left)
    log_(process_.get(), "mappings left behind",
         "client " + std::to_string(process_->ProcessId()) + ": " + std::to_string(left) +
             " mapping(s) left behind by the driver were removed");
  {
    std::lock_guard<std::mutex> hold(queueLock_);
    closing_ = true;
    for (auto& o : queue_) {
      for (int f : o.fds) close(f);
      limits_->budget.Give(process_->UserId(), o.Cost());
    }
    queue_.clear();
    queuedBytes_ = 0;
    queueCv_.notify_all();
  }
  if (writer_.joinable()) writer_.join();
  process_->Bind({}, 0, 0);
  // What the connection's large frames and requests, or its many replies,
  // left in the allocator's heaps goes back to the system.
  if (heldLarge_ || heldMuch_) malloc_trim(0);
}

std::string ReadFirstLine(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return {};
  char line[64] = {};
  if (!std::fgets(line, sizeof line, f)) line[0] = 0;
  std::fclose(f);
  return line;
}

}  // namespace

struct DeviceSocketServer::Impl {
  Log log;
  OpenRefused refused;
  std::string path;
  int folderFd = -1;  // the socket's folder, held open; the socket is `name` in it
  std::string name;
  int listenFd = -1;  // does not block: the acceptor waits in poll
  int spare = -1;     // /dev/null, given up to turn clients away when descriptors run out
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  mutable std::mutex lock;  // guards live, perUser, connections, ended
  std::condition_variable cv;
  long live = 0;
  std::map<ULONG, long> perUser;  // open connections by user id
  struct Running {
    std::weak_ptr<Connection> connection;
    std::thread thread;
  };
  std::map<Connection*, Running> connections;
  std::vector<Connection*> ended;  // finished; their threads are joined by the next accept or by Stop
  std::shared_ptr<Limits> limits = std::make_shared<Limits>();

  // Joins the threads of connections that have ended (lock held).
  void Reap() {
    for (Connection* key : ended) {
      auto it = connections.find(key);
      if (it == connections.end()) continue;
      it->second.thread.join();
      connections.erase(it);
    }
    ended.clear();
  }

  // Turns away the clients waiting to be accepted when no descriptor is
  // left for them: the spare one makes room for each in turn, so that each
  // learns at once that it was not served.
  void Shed() {
    if (spare >= 0) close(spare);
    spare = -1;
    for (int i = 0; i < kShedAtOnce; ++i) {
      const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) break;
      close(fd);
    }
    spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
  }

  // Runs until Stop: no error of accept ends it. One that lack of
  // descriptors or memory causes is logged once until a client is accepted
  // again, the clients waiting are turned away, and accepting goes on after
  // a pause.
  void Accept(const std::shared_ptr<Impl>& self) {
    bool told = false;
    while (!stopping) {
      pollfd p{listenFd, POLLIN, 0};
      if (poll(&p, 1, -1) < 0 && errno != EINTR) std::this_thread::sleep_for(kAcceptPause);
      if (stopping) return;
      int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        const int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED) continue;
        if (stopping) return;
        const bool lack = e == EMFILE || e == ENFILE || e == ENOMEM || e == ENOBUFS;
        if (!told)
          log(nullptr, "cannot accept clients",
              std::string("cannot accept clients (") + std::strerror(e) + ")" +
                  (lack ? "; they are turned away until the host has room again" : ""));
        told = true;
        if (lack) Shed();
        std::this_thread::sleep_for(kAcceptPause);
        continue;
      }
      told = false;
      Serve(self, fd);
    }
  }

  // Takes on the accepted client `fd`, or closes it saying why.
  void Serve(const std::shared_ptr<Impl>& self, int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      close(fd);
      return;
    }
    std::vector<ULONG> groups;
    gid_t g[256];
    socklen_t glen = sizeof g;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, g, &glen) == 0)
      for (socklen_t i = 0; i < glen / sizeof(gid_t); ++i) groups.push_back(g[i]);
    ULONG session = 0;
    std::string s = ReadFirstLine("/proc/" + std::to_string(cred.pid) + "/sessionid");
    if (!s.empty()) {
      unsigned long v = std::strtoul(s.c_str(), nullptr, 10);
      session = v >= 0xFFFFFFFFul ? 0 : static_cast<ULONG>(v);
    }
    auto process = std::make_shared<SocketProcess>(static_cast<ULONG>(cred.pid),
                                                   ImageNameOfPid(static_cast<ULONG>(cred.pid)), cred.uid, cred.gid,
                                                   std::move(groups), session, limits);
    const ULONG user = cred.uid;
    const std::string who = "client " + std::to_string(process->ProcessId()) + " (" + process->ImageName() +
                            ", user " + UserNameOf(user) + ")";
    if (!MayTakeDescriptor(*process, log, who, "a connection")) {
      close(fd);
      return;
    }
    {
      std::lock_guard<std::mutex> hold(lock);
      Reap();
      long& count = perUser[user];
      if (count >= kMaxConnectionsPerUser) {
        close(fd);
        log(process.get(), "refused socket client",
            who + ": refused, the user has " + std::to_string(kMaxConnectionsPerUser) + " connections open");
        return;
      }
      ++count;
    }
    auto c = std::make_shared<Connection>(fd, process, log, refused, limits);
    std::lock_guard<std::mutex> hold(lock);
    ++live;
    Running& r = connections[c.get()];
    r.connection = c;
    try {
      r.thread = std::thread([self, c, user]() mutable {
        Connection* key = c.get();
        c->Run();
        c.reset();  // the connection goes before the server counts it as ended
        std::lock_guard<std::mutex> hold(self->lock);
        self->ended.push_back(key);
        if (--self->perUser[user] == 0) self->perUser.erase(user);
        --self->live;
        self->cv.notify_all();
      });
    } catch (const std::system_error& e) {
      connections.erase(c.get());
      if (--perUser[user] == 0) perUser.erase(user);
      --live;
      log(process.get(), "refused socket client", who + ": refused, no thread for it (" + e.what() + ")");
    }
  }
};

DeviceSocketServer::DeviceSocketServer(Log log) : impl_(std::make_shared<Impl>()) {
  impl_->log = log ? std::move(log) : [](const Process*, const char*, const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
  };
}

DeviceSocketServer::~DeviceSocketServer() { Stop(); }

void DeviceSocketServer::SetOpenRefused(OpenRefused observer) { impl_->refused = std::move(observer); }

bool DeviceSocketServer::Start(const std::string& path, std::string* error) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open the folder of " + path + ": " + std::strerror(errno);
    return false;
  }
  const bool started = Start(fd, path.substr(slash + 1), path, error);
  close(fd);
  return started;
}

bool DeviceSocketServer::Start(int folderFd, const std::string& name, const std::string& path, std::string* error) {
  // Clients' large buffers come from the system and go back to it.
  static const bool ownMappings = mallopt(M_MMAP_THRESHOLD, kOwnMappingFrom) != 0;
  (void)ownMappings;
  // Every step names the socket through the folder's handle (bind and
  // connect take only a path: /proc/self/fd/N/NAME leads through it).
  // Clients name the socket by its path, so a path they cannot name is
  // refused rather than served where no one can reach it.
  if (const std::string problem = user::SocketPathProblem(path); !problem.empty()) {
    *error = problem;
    return false;
  }
  const std::string through = "/proc/self/fd/" + std::to_string(folderFd) + "/";
  sockaddr_un addr{}, tempAddr{};
  const std::string temp = name + ".new";
  if (name.empty() || name.find('/') != std::string::npos || (through + temp).size() >= sizeof addr.sun_path) {
    *error = "socket path \"" + path + "\" is empty or its name too long";
    return false;
  }
  addr.sun_family = tempAddr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, (through + name).c_str(), (through + name).size());
  std::memcpy(tempAddr.sun_path, (through + temp).c_str(), (through + temp).size());
  int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) {
    *error = std::string("cannot make a socket: ") + std::strerror(errno);
    return false;
  }
  if (connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    close(probe);
    *error = "socket path " + path + " is in use by a running server";
    return false;
  }
  close(probe);
  // The socket appears at its path only once it listens: it is bound to a
  // temporary name beside the path and renamed over it (a stale socket file
  // that nobody answers on is replaced).
  unlinkat(folderFd, temp.c_str(), 0);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("cannot make a socket: ") + std::strerror(errno);
    return false;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&tempAddr), sizeof tempAddr) != 0 ||
      fchmodat(folderFd, temp.c_str(), 0666, 0) != 0 || listen(fd, 64) != 0) {
    *error = "cannot listen on " + path + ": " + std::strerror(errno);
    close(fd);
    unlinkat(folderFd, temp.c_str(), 0);
    return false;
  }
  struct stat st {};
  if (fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISSOCK(st.st_mode)) {
    *error = "cannot use " + path + ": a file that is not a socket is in the way";
    close(fd);
    unlinkat(folderFd, temp.c_str(), 0);
    return false;
  }
  const int folder = fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
  const int spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (folder < 0 || spare < 0) {
    *error = "cannot serve " + path + ": " + std::strerror(errno);
    if (folder >= 0) close(folder);
    close(fd);
    unlinkat(folderFd, temp.c_str(), 0);
    return false;
  }
  if (renameat(folderFd, temp.c_str(), folderFd, name.c_str()) != 0) {
    *error = "cannot create " + path + ": " + std::strerror(errno);
    close(folder);
    close(spare);
    close(fd);
    unlinkat(folderFd, temp.c_str(), 0);
    return false;
  }
  // Requests that would make the host open sockets are refused past the
  // kept descriptors as clients are, and said so here.
  SetDescriptorLog(impl_->log);
  impl_->path = path;
  impl_->folderFd = folder;
  impl_->name = name;
  impl_->listenFd = fd;
  impl_->spare = spare;
  impl_->stopping = false;
  try {
    impl_->acceptor = std::thread([impl = impl_] { impl->Accept(impl); });
  } catch (const std::system_error& e) {
    *error = "cannot serve " + path + ": " + e.what();
    unlinkat(folderFd, name.c_str(), 0);
    close(folder);
    close(spare);
    close(fd);
    impl_->listenFd = impl_->spare = impl_->folderFd = -1;
    return false;
  }
  return true;
}

void DeviceSocketServer::Stop() {
  if (impl_->listenFd < 0) return;
  SetDescriptorLog(nullptr);
  impl_->stopping = true;
  shutdown(impl_->listenFd, SHUT_RDWR);
  impl_->acceptor.join();
  close(impl_->listenFd);
  impl_->listenFd = -1;
  if (impl_->spare >= 0) close(impl_->spare);
  impl_->spare = -1;
  unlinkat(impl_->folderFd, impl_->name.c_str(), 0);
  close(impl_->folderFd);
  impl_->folderFd = -1;
  std::unique_lock<std::mutex> hold(impl_->lock);
  for (auto& [p, running] : impl_->connections)
    if (auto c = running.connection.lock()) c->Shutdown();
  impl_->cv.wait(hold, [this] { return impl_->live == 0; });
  impl_->Reap();
}

std::vector<std::shared_ptr<Process>> DeviceSocketServer::Holders(const std::string& path) const {
  DeviceBlock* device = LookupDevice(UserPathToNtPath(Widen(path)));
  if (device == nullptr) return {};
  std::vector<std::shared_ptr<Process>> holders;
  {
    std::lock_guard<std::mutex> hold(impl_->lock);
    for (auto& [key, running] : impl_->connections)
      if (auto c = running.connection.lock(); c && c->HoldsDevice(device)) holders.push_back(c->process());
  }
  DereferenceDevice(device);
  return holders;
}

SIZE_T DeviceSocketServer::Connections() const {
  std::lock_guard<std::mutex> hold(impl_->lock);
  return static_cast<SIZE_T>(impl_->live);
}

}  // namespace platform::io
