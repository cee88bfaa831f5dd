#include "bench/rfc2217_load_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <bitset>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>

namespace bench {
namespace {

constexpr uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250, kSe = 240;
constexpr uint8_t kBinary = 0, kSga = 3, kComPort = 44;
constexpr uint8_t kServerOffset = 100;
constexpr uint8_t kModemCtsDsrCd = 0xB0;
constexpr int64_t kTickNs = 10'000'000;      // the source sends what is due every 10 ms
constexpr size_t kMostPerSend = 65536;
// What each connection may hold in the kernel (which doubles these): half a
// second of a 528000-baud line to send, and room for the client's bursts.
// Left to the kernel, a connection whose client reads nothing queues
// megabytes, and thousands of them put the machine's TCP memory under
// pressure, which slows every connection on it, the ones measured among them.
constexpr int kSendBuffer = 16384;
constexpr int kReceiveBuffer = 65536;
constexpr size_t kMostSubnegotiation = 256;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t Ns(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec; }

// The kernel's receive time (wall clock) of the last segment that recvmsg
// returned, on the steady clock; 0 when the message carries none.
int64_t ArrivalNs(msghdr& message) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec at{}, wall{}, steady{};
    std::memcpy(&at, CMSG_DATA(c), sizeof at);
    clock_gettime(CLOCK_REALTIME, &wall);
    clock_gettime(CLOCK_MONOTONIC, &steady);
    return Ns(at) - (Ns(wall) - Ns(steady));
  }
  return 0;
}

bool Supported(uint8_t option) { return option == kBinary || option == kSga || option == kComPort; }

uint32_t BigEndian32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

}  // namespace

struct Rfc2217LoadServer::Connection {
  enum State { kData, kCommand, kOption, kSub, kSubIac };

  int fd = -1;
  Figures figures;
  State state = kData;
  uint8_t verb = 0;
  std::string sub;
  std::bitset<256> weWill, heWill;
  std::string out;  // Telnet answers not yet sent; they go before more data
  double rate = 0;  // bytes per second being sourced
  int64_t sourceStart = 0;
  uint64_t sourceBase = 0;
  bool suspended = false;
  bool modemSent = false;
  // The socket refused bytes: nothing more is offered until it reports
  // room again. What the line brought meanwhile is still owed, so a client
  // that reads slowly gets it late and shows as behind.
  bool full = false;

  void Answer(uint8_t verbOut, uint8_t option) { out += {static_cast<char>(kIac), static_cast<char>(verbOut), static_cast<char>(option)}; }

  void Notify(uint8_t code, const std::string& value) {
    out += {static_cast<char>(kIac), static_cast<char>(kSb), static_cast<char>(kComPort),
            static_cast<char>(code + kServerOffset)};
    for (char c : value) {
      out += c;
      if (static_cast<uint8_t>(c) == kIac) out += c;
    }
    out += {static_cast<char>(kIac), static_cast<char>(kSe)};
  }

  void Negotiate(uint8_t option) {
    NegotiateOne(option);
    uint32_t agreed = 0;
    const uint8_t options[] = {kBinary, kSga, kComPort};
    for (int i = 0; i < 3; ++i) agreed |= (weWill[options[i]] ? 1u << i : 0) | (heWill[options[i]] ? 16u << i : 0);
    figures.optionsAgreed.store(agreed, std::memory_order_relaxed);
  }
  void NegotiateOne(uint8_t option) {
    switch (verb) {
      case kDo:
        if (!Supported(option)) Answer(kWont, option);
        else if (!weWill[option]) weWill.set(option), Answer(kWill, option);
        break;
      case kDont:
        if (weWill[option]) weWill.reset(option), Answer(kWont, option);
        break;
      case kWill:
        if (!Supported(option)) Answer(kDont, option);
        else if (!heWill[option]) heWill.set(option), Answer(kDo, option);
        break;
      case kWont:
        if (heWill[option]) heWill.reset(option), Answer(kDont, option);
        break;
    }
  }

  // A COM Port Control request of the client, answered as a server whose
  // line takes every setting: a query gets the line's setting, a change is
  // echoed.
  void Request(LineRate lineRate) {
    if (sub.size() < 2 || static_cast<uint8_t>(sub[0]) != kComPort) return;
    const uint8_t code = static_cast<uint8_t>(sub[1]);
    figures.requests.fetch_add(1, std::memory_order_relaxed);
    if (code < 32) figures.requestCodes.fetch_or(1u << code, std::memory_order_relaxed);
    std::string value = sub.substr(2);
    auto query = [&](uint8_t answer) {
      if (value.size() == 1 && value[0] == 0) value[0] = static_cast<char>(answer);
    };
    switch (code) {
      case 0:  // SIGNATURE
        if (value.empty()) Notify(code, "Comstrand load server");
        return;
      case 1: {  // SET-BAUDRATE
        if (value.size() != 4) return;
        uint32_t baud = BigEndian32(reinterpret_cast<const uint8_t*>(value.data()));
        if (baud == 0) {
          baud = figures.baud.load();
          for (int i = 0; i < 4; ++i) value[i] = static_cast<char>(baud >> (24 - 8 * i));
        } else {
          figures.baud = baud;
          rate = lineRate(baud);
          sourceStart = NowNs();
          sourceBase = figures.sourced.load(std::memory_order_relaxed);
        }
        Notify(code, value);
        if (!modemSent) {
          modemSent = true;
          Notify(7, std::string(1, static_cast<char>(kModemCtsDsrCd)));  // NOTIFY-MODEMSTATE
        }
        return;
      }
      case 2: query(8); break;  // SET-DATASIZE
      case 3: query(1); break;  // SET-PARITY: none
      case 4: query(1); break;  // SET-STOPSIZE: 1
      case 5:                   // SET-CONTROL
        if (value.size() == 1) {
          switch (static_cast<uint8_t>(value[0])) {
            case 0: value[0] = 1; break;    // outbound flow: none
            case 4: value[0] = 6; break;    // break: off
            case 7: value[0] = 8; break;    // DTR: on
            case 10: value[0] = 11; break;  // RTS: on
            case 13: value[0] = 14; break;  // inbound flow: none
          }
        }
        break;
      case 6: case 7: return;  // the client's own notifications
      case 8: suspended = true; return;   // FLOWCONTROL-SUSPEND
      case 9: suspended = false; return;  // FLOWCONTROL-RESUME
      case 10: case 11: case 12: break;   // masks and purges: echoed
      default: return;
    }
    Notify(code, value);
  }

  // Parses what arrived; returns the data bytes in it.
  uint64_t Parse(const uint8_t* p, size_t n, LineRate lineRate) {
    uint64_t data = 0;
    for (size_t i = 0; i < n; ++i) {
      if (state == kData) {
        // Plain data runs to the next IAC: counted in one step.
        const auto* iac = static_cast<const uint8_t*>(std::memchr(p + i, kIac, n - i));
        const size_t end = iac != nullptr ? static_cast<size_t>(iac - p) : n;
        data += end - i;
        if (iac == nullptr) break;
        i = end;
        state = kCommand;
        continue;
      }
      const uint8_t b = p[i];
      switch (state) {
        case kData:
          if (b == kIac) state = kCommand;
          else ++data;
          break;
        case kCommand:
          state = kData;
          if (b == kIac) ++data;
          else if (b == kSb) sub.clear(), state = kSub;
          else if (b >= kWill) verb = b, state = kOption;
          break;
        case kOption:
          Negotiate(b);
          state = kData;
          break;
        case kSub:
          if (b == kIac) state = kSubIac;
          else if (sub.size() < kMostSubnegotiation) sub += static_cast<char>(b);
          break;
        case kSubIac:
          if (b == kIac) {
            if (sub.size() < kMostSubnegotiation) sub += static_cast<char>(b);
            state = kSub;
          } else {
            if (b == kSe) Request(lineRate);
            state = kData;
          }
          break;
      }
    }
    return data;
  }
};

struct Rfc2217LoadServer::Worker {
  int listener = -1;
  int epoll = -1;
  std::thread thread;
  clockid_t cpuClock{};
  std::mutex mu;  // guards the list, not the connections' state
  std::vector<std::unique_ptr<Connection>> connections;
};

Rfc2217LoadServer::Rfc2217LoadServer(int threads, LineRate rate) : threadCount_(threads < 1 ? 1 : threads), rate_(rate) {}

Rfc2217LoadServer::~Rfc2217LoadServer() { Stop(); }

void Rfc2217LoadServer::StartSourcing() { sourcingFrom_ = NowNs(); }

void Rfc2217LoadServer::SetWindow(int64_t startNs, int64_t endNs) {
  windowEnd_ = endNs;
  windowStart_ = startNs;
}

bool Rfc2217LoadServer::Start() {
  for (int i = 0; i < threadCount_; ++i) {
    auto w = std::make_unique<Worker>();
    w->listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (w->listener < 0) return false;
    int one = 1;
    setsockopt(w->listener, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    // Accepted connections take these over; the receive buffer must be set
    // before listening to size the window's scale.
    setsockopt(w->listener, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
    setsockopt(w->listener, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port_);
    if (bind(w->listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(w->listener, 4096) != 0) {
      close(w->listener);
      return false;
    }
    socklen_t len = sizeof sa;
    getsockname(w->listener, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    w->epoll = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    epoll_ctl(w->epoll, EPOLL_CTL_ADD, w->listener, &ev);
    workers_.push_back(std::move(w));
  }
  for (auto& w : workers_) {
    Worker* worker = w.get();
    worker->thread = std::thread([this, worker] {
      uint8_t buffer[65536];
      static const std::string pattern(kMostPerSend, '\x55');
      epoll_event events[256];
      int64_t nextTick = NowNs() + kTickNs;
      auto drop = [&](Connection* c) {
        epoll_ctl(worker->epoll, EPOLL_CTL_DEL, c->fd, nullptr);
        close(c->fd);
        c->fd = -1;
      };
      while (!stop_.load(std::memory_order_relaxed)) {
        int64_t wait = (nextTick - NowNs()) / 1'000'000;
        int n = epoll_wait(worker->epoll, events, 256, wait < 0 ? 0 : static_cast<int>(wait) + 1);
        for (int i = 0; i < n; ++i) {
          auto* c = static_cast<Connection*>(events[i].data.ptr);
          if (c == nullptr) {
            for (;;) {
              int fd = accept4(worker->listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
              if (fd < 0) break;
              int one = 1;
              setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
              setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
              auto conn = std::make_unique<Connection>();
              conn->fd = fd;
              sockaddr_in peer{};
              socklen_t peerLength = sizeof peer;
              if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0)
                conn->figures.clientPort = ntohs(peer.sin_port);
              // Edge-triggered: data is read until none is left, and room to
              // send is reported when a full socket drains.
              epoll_event ev{};
              ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
              ev.data.ptr = conn.get();
              epoll_ctl(worker->epoll, EPOLL_CTL_ADD, fd, &ev);
              std::lock_guard<std::mutex> hold(worker->mu);
              worker->connections.push_back(std::move(conn));
            }
            continue;
          }
          if (events[i].events & EPOLLOUT) c->full = false;
          for (;;) {
            iovec part{buffer, sizeof buffer};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
            msghdr message{};
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            ssize_t got = recvmsg(c->fd, &message, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
              drop(c);
              break;
            }
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) break;  // all read: the next edge brings more
            const uint64_t before = c->figures.received.load(std::memory_order_relaxed);
            const uint64_t data = c->Parse(buffer, static_cast<size_t>(got), rate_);
            const uint64_t through = before + data;
            c->figures.received.store(through, std::memory_order_relaxed);
            // A receive that emptied the socket returned the whole of its
            // last segment: every byte up to it had arrived at that
            // segment's time, however late this thread got to reading it.
            const int64_t at = ArrivalNs(message);
            if (data > 0 && at != 0 && static_cast<size_t>(got) < sizeof buffer &&
                at >= windowStart_.load(std::memory_order_relaxed) && at <= windowEnd_.load(std::memory_order_relaxed)) {
              if (c->figures.firstAt.load(std::memory_order_relaxed) == 0) {
                c->figures.firstBytes.store(through, std::memory_order_relaxed);
                c->figures.firstAt.store(at, std::memory_order_release);
              }
              c->figures.lastBytes.store(through, std::memory_order_relaxed);
              c->figures.lastAt.store(at, std::memory_order_release);
            }
          }
        }
        const int64_t now = NowNs();
        if (now < nextTick) continue;
        nextTick = now - nextTick > kTickNs ? now + kTickNs : nextTick + kTickNs;
        const int64_t sourcingFrom = sourcingFrom_.load(std::memory_order_relaxed);
        std::vector<Connection*> list;
        {
          std::lock_guard<std::mutex> hold(worker->mu);
          for (auto& c : worker->connections)
            if (c->fd >= 0) list.push_back(c.get());
        }
        for (Connection* c : list) {
          if (c->full) continue;
          while (!c->out.empty()) {
            ssize_t sent = send(c->fd, c->out.data(), c->out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent <= 0) break;
            c->out.erase(0, static_cast<size_t>(sent));
          }
          if (!c->out.empty()) c->full = true;
          if (c->full || c->rate <= 0 || c->suspended || now < sourcingFrom) continue;
          const uint64_t sourced = c->figures.sourced.load(std::memory_order_relaxed);
          if (c->sourceStart < sourcingFrom) c->sourceStart = sourcingFrom, c->sourceBase = sourced;
          const double due = static_cast<double>(c->sourceBase) +
                             c->rate * static_cast<double>(now - c->sourceStart) / 1e9;
          if (due <= static_cast<double>(sourced) + 1) continue;
          size_t want = static_cast<size_t>(due - static_cast<double>(sourced));
          if (want > kMostPerSend) want = kMostPerSend;
          ssize_t sent = send(c->fd, pattern.data(), want, MSG_DONTWAIT | MSG_NOSIGNAL);
          if (sent > 0) c->figures.sourced.store(sourced + static_cast<uint64_t>(sent), std::memory_order_relaxed);
          if (sent < static_cast<ssize_t>(want)) c->full = true;
        }
      }
    });
    pthread_getcpuclockid(worker->thread.native_handle(), &worker->cpuClock);
    pthread_setname_np(worker->thread.native_handle(), "load-server");  // per-thread CPU tells them apart
  }
  return true;
}

void Rfc2217LoadServer::Stop() {
  stop_ = true;
  for (auto& w : workers_) {
    if (w->thread.joinable()) w->thread.join();
    for (auto& c : w->connections)
      if (c->fd >= 0) close(c->fd), c->fd = -1;
    if (w->listener >= 0) close(w->listener), w->listener = -1;
    if (w->epoll >= 0) close(w->epoll), w->epoll = -1;
  }
}

std::vector<const Rfc2217LoadServer::Figures*> Rfc2217LoadServer::Connections() {
  std::vector<const Figures*> all;
  for (auto& w : workers_) {
    std::lock_guard<std::mutex> hold(w->mu);
    for (auto& c : w->connections) all.push_back(&c->figures);
  }
  return all;
}

double Rfc2217LoadServer::CpuSeconds() {
  double total = 0;
  for (auto& w : workers_) {
    timespec ts{};
    if (clock_gettime(w->cpuClock, &ts) == 0) total += static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }
  return total;
}

}  // namespace bench
