// The TCP and UDP transports over loopback sockets, against plain Linux
// sockets as peers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ke/clock.h"
#include "platform/tdi/tdi.h"
#include "tests/support/loopback.h"
#include "tests/support/wait.h"

namespace {

using testsupport::ConnectLoopback;
using testsupport::FreePort;
using testsupport::LoopbackListener;
using testsupport::WaitFor;

// A client endpoint with recording handlers. Handlers run on the transport
// thread at DISPATCH_LEVEL; the test reads what they recorded under mu.
struct Client {
  std::mutex mu;
  std::string received;
  ULONG takeLimit = ~0u;  // bytes the receive handler takes per offer
  std::function<void()> onOffer;  // runs at each offer, before it is taken
  int offers = 0;
  std::vector<ULONG> disconnects;  // flags, in order
  std::atomic<int> connectDone{0};
  std::atomic<NTSTATUS> connectStatus{0};
  std::atomic<int> sendsDone{0};
  std::atomic<int> irqlErrors{0};
  PTDI_ADDRESS_OBJECT address = nullptr;
  PTDI_CONNECTION_OBJECT connection = nullptr;
  TA_IP_ADDRESS remote{};
  TDI_CONNECTION_INFORMATION request{}, returned{};
  TA_IP_ADDRESS returnedAddress{};

  Client() {
    TA_IP_ADDRESS any;
    TdiInitIpAddress(&any, 0, 0);
    EXPECT_EQ(TdiOpenAddress(nullptr, &any, &address), STATUS_SUCCESS);
    EXPECT_EQ(TdiOpenConnection(nullptr, this, &connection), STATUS_SUCCESS);
    EXPECT_EQ(TdiAssociateAddress(connection, address), STATUS_SUCCESS);
    TdiSetEventHandler(address, TDI_EVENT_RECEIVE, reinterpret_cast<PVOID>(&OnReceive), this);
    TdiSetEventHandler(address, TDI_EVENT_DISCONNECT, reinterpret_cast<PVOID>(&OnDisconnect), this);
  }
  ~Client() {
    TdiCloseConnection(connection);
    TdiCloseAddress(address);
  }

  NTSTATUS Connect(USHORT port, ULONG ip = INADDR_LOOPBACK) {
    TdiInitIpAddress(&remote, port, ip);
    request.RemoteAddress = &remote;
    request.RemoteAddressLength = sizeof remote;
    returned.RemoteAddress = &returnedAddress;
    returned.RemoteAddressLength = sizeof returnedAddress;
    return TdiConnect(connection, &request, &returned, &OnConnected, this);
  }

  std::string Received() {
    std::lock_guard<std::mutex> l(mu);
    return received;
  }

  bool WaitForDisconnect() {
    return WaitFor([&] {
      std::lock_guard<std::mutex> l(mu);
      return !disconnects.empty();
    });
  }

  // Takes what the transport holds for the connection with one receive
  // request; false when the request did not complete.
  bool ReceiveOnce(std::string* got) {
    static char buffer[2000];
    static std::atomic<ULONG_PTR> bytes;
    bytes = 0;
    EXPECT_EQ(TdiReceive(connection, buffer, sizeof buffer, 0, [](PVOID, NTSTATUS, ULONG_PTR n) { bytes = n; },
                         nullptr),
              STATUS_PENDING);
    if (!WaitFor([&] { return bytes != 0; })) return false;
    got->assign(buffer, bytes);
    return true;
  }

  static void CheckLevel(Client* c) {
    if (KeGetCurrentIrql() != DISPATCH_LEVEL) ++c->irqlErrors;
  }
  static void OnConnected(PVOID ctx, NTSTATUS status, ULONG_PTR) {
    auto* c = static_cast<Client*>(ctx);
    CheckLevel(c);
    c->connectStatus = status;
    ++c->connectDone;
  }
  static void OnSent(PVOID ctx, NTSTATUS status, ULONG_PTR) {
    auto* c = static_cast<Client*>(ctx);
    CheckLevel(c);
    if (status == STATUS_SUCCESS) ++c->sendsDone;
  }
  static NTSTATUS OnReceive(PVOID ctx, PVOID connectionContext, ULONG, ULONG indicated, ULONG available,
                            ULONG* taken, PVOID data, TDI_REQUEST*) {
    auto* c = static_cast<Client*>(connectionContext);
    CheckLevel(c);
    if (c->onOffer) c->onOffer();
    std::lock_guard<std::mutex> l(c->mu);
    ++c->offers;
    *taken = std::min(indicated, c->takeLimit);
    c->received.append(static_cast<const char*>(data), *taken);
    return STATUS_SUCCESS;
  }
  static NTSTATUS OnDisconnect(PVOID, PVOID connectionContext, LONG, PVOID, LONG, PVOID, ULONG flags) {
    auto* c = static_cast<Client*>(connectionContext);
    CheckLevel(c);
    std::lock_guard<std::mutex> l(c->mu);
    c->disconnects.push_back(flags);
    return STATUS_SUCCESS;
  }
};

std::string Pattern(size_t n) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

TEST(SocketTransport, ConnectSendReceiveThenOrderlyCloseAfterAllData) {
  LoopbackListener server(8);
  Client client;
  ASSERT_EQ(client.Connect(server.port), STATUS_PENDING);
  ASSERT_TRUE(WaitFor([&] { return client.connectDone == 1; }));
  ASSERT_EQ(client.connectStatus, STATUS_SUCCESS);
  USHORT port;
  ASSERT_TRUE(TdiReadIpAddress(&client.returnedAddress, sizeof client.returnedAddress, &port, nullptr));
  EXPECT_EQ(port, server.port);
  int peer = server.Accept();

  std::string out = Pattern(300000);
  NTSTATUS sent = TdiSend(client.connection, out.data(), out.size(), 0, &Client::OnSent, &client);
  ASSERT_TRUE(sent == STATUS_PENDING || sent == STATUS_SUCCESS) << sent;
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    while (got.size() < out.size()) {
      ssize_t n = read(peer, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, n);
    }
  });
  reader.join();
  EXPECT_TRUE(got == out);
  ASSERT_TRUE(WaitFor([&] { return client.sendsDone == 1; }));

  std::string back = Pattern(100000);
  ASSERT_EQ(write(peer, back.data(), back.size()), static_cast<ssize_t>(back.size()));
  shutdown(peer, SHUT_WR);
  ASSERT_TRUE(client.WaitForDisconnect());
  EXPECT_TRUE(client.Received() == back);  // every byte came before the close
  EXPECT_EQ(client.disconnects.front(), TDI_DISCONNECT_RELEASE);
  EXPECT_EQ(client.irqlErrors, 0);
  close(peer);
}

// A read that empties the socket ends the connection's reads for that turn:
// what the peer sends while the client handles the offer, and its close right
// behind, must still come, from the socket's next readiness.
TEST(SocketTransport, BytesSentWhileAnOfferIsHandledStillComeAndTheCloseAfterThem) {
  LoopbackListener server(8);
  Client client;
  std::atomic<int> stage{0};
  client.onOffer = [&] {
    if (stage != 0) return;
    stage = 1;
    WaitFor([&] { return stage == 2; });
  };
  ASSERT_EQ(client.Connect(server.port), STATUS_PENDING);
  ASSERT_TRUE(WaitFor([&] { return client.connectDone == 1; }));
  int peer = server.Accept();
  ASSERT_EQ(write(peer, "a", 1), 1);
  ASSERT_TRUE(WaitFor([&] { return stage == 1; }));
  ASSERT_EQ(write(peer, "bc", 2), 2);
  shutdown(peer, SHUT_WR);
  stage = 2;
  ASSERT_TRUE(client.WaitForDisconnect());
  EXPECT_EQ(client.Received(), "abc");
  EXPECT_EQ(client.disconnects.front(), TDI_DISCONNECT_RELEASE);
  close(peer);
}

TEST(SocketTransport, PartialTakeWaitsForAReceiveRequest) {
  LoopbackListener server(8);
  Client client;
  client.takeLimit = 10;
  ASSERT_EQ(client.Connect(server.port), STATUS_PENDING);
  ASSERT_TRUE(WaitFor([&] { return client.connectDone == 1; }));
  int peer = server.Accept();
  std::string data = Pattern(1000);
  ASSERT_EQ(write(peer, data.data(), data.size()), 1000);
  ASSERT_TRUE(WaitFor([&] { return client.Received().size() == 10; }));
  ASSERT_EQ(write(peer, "more", 4), 4);
  ASSERT_TRUE(testsupport::WaitUntilIdle());
  EXPECT_EQ(client.Received().size(), 10u);  // nothing more is offered
  {
    std::lock_guard<std::mutex> l(client.mu);
    EXPECT_EQ(client.offers, 1);
  }

  std::string rest;
  ASSERT_TRUE(client.ReceiveOnce(&rest));
  EXPECT_EQ(rest.size(), 990u);
  EXPECT_EQ(rest, data.substr(10));
  // After the rest was drained, offers resume.
  ASSERT_TRUE(WaitFor([&] { return client.Received().size() == 14; }));
  close(peer);
}

TEST(SocketTransport, PeerResetIsAnAbortiveDisconnect) {
  LoopbackListener server(8);
  Client client;
  ASSERT_EQ(client.Connect(server.port), STATUS_PENDING);
  ASSERT_TRUE(WaitFor([&] { return client.connectDone == 1; }));
  int peer = server.Accept();
  linger l{1, 0};
  setsockopt(peer, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(peer);
  ASSERT_TRUE(client.WaitForDisconnect());
  EXPECT_EQ(client.disconnects.front(), TDI_DISCONNECT_ABORT);
}

// Open descriptors of this process.
int OwnDescriptors() {
  int n = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
    closedir(dir);
  }
  return n;
}

// What the peer's socket says of our side's close, by its TCP state.
enum class Seen { kNothing, kOrderlyClose, kReset };
Seen PeerSees(int peer) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(peer, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return Seen::kNothing;
  if (info.tcpi_state == TCP_CLOSE_WAIT) return Seen::kOrderlyClose;
  if (info.tcpi_state == TCP_CLOSE) return Seen::kReset;
  return Seen::kNothing;
}

// An orderly close waits for the peer's close at most the time its caller
// gave (the default when none), on the platform clock; a peer that never
// closes then has the connection reset, which the client learns as an
// abortive disconnect, and the socket is gone. A peer that closes in time
// ends it in order.
TEST(SocketTransport, AnOrderlyCloseWaitsForThePeerAtMostItsTimeOut) {
  struct Case {
    ULONG timeoutMs;  // given to the disconnect
    ULONG boundMs;    // when it gives up
    bool peerCloses;
  };
  for (const Case& k : {Case{0, kTdiDefaultReleaseTimeoutMs, false}, Case{2500, 2500, false}, Case{0, 10000, true}}) {
    SCOPED_TRACE(k.timeoutMs);
    platform::clock::ManualScope manual;
    LoopbackListener server(8);
    Client client;
    ASSERT_EQ(client.Connect(server.port), STATUS_PENDING);
    ASSERT_TRUE(WaitFor([&] { return client.connectDone == 1; }));
    int peer = server.Accept();
    const int open = OwnDescriptors();
    std::atomic<int> released{0};
    ASSERT_EQ(TdiDisconnect(client.connection, TDI_DISCONNECT_RELEASE, k.timeoutMs,
                            [](PVOID c, NTSTATUS, ULONG_PTR) { ++*static_cast<std::atomic<int>*>(c); }, &released),
              STATUS_PENDING);
    ASSERT_TRUE(WaitFor([&] { return released == 1 && PeerSees(peer) == Seen::kOrderlyClose; }));
    if (k.peerCloses) {
      shutdown(peer, SHUT_WR);
      ASSERT_TRUE(client.WaitForDisconnect());
      EXPECT_TRUE(WaitFor([&] { return OwnDescriptors() == open - 1; }));
    }
    platform::clock::Advance(k.boundMs - 1);
    ASSERT_TRUE(platform::clock::Settle());
    {
      std::lock_guard<std::mutex> l(client.mu);
      EXPECT_EQ(client.disconnects.size(), k.peerCloses ? 1u : 0u);
    }
    if (!k.peerCloses) {
      EXPECT_EQ(OwnDescriptors(), open);
    }
    platform::clock::Advance(1);
    ASSERT_TRUE(platform::clock::Settle());
    if (k.peerCloses) {
      EXPECT_EQ(client.disconnects, std::vector<ULONG>{TDI_DISCONNECT_RELEASE});
    } else {
      ASSERT_TRUE(client.WaitForDisconnect());
      EXPECT_EQ(client.disconnects, std::vector<ULONG>{TDI_DISCONNECT_ABORT});
      EXPECT_TRUE(WaitFor([&] { return PeerSees(peer) == Seen::kReset; }));
      EXPECT_EQ(OwnDescriptors(), open - 1);
    }
    close(peer);
  }
}

// Closing an endpoint whose orderly close went out frees its socket at once
// and leaves the rest of the close to the kernel: the peer sees no reset.
TEST(SocketTransport, ClosingAnEndpointAfterItsOrderlyCloseFreesTheSocketAtOnce) {
  LoopbackListener server(8);
  auto client = std::make_unique<Client>();
  ASSERT_EQ(client->Connect(server.port), STATUS_PENDING);
  ASSERT_TRUE(WaitFor([&] { return client->connectDone == 1; }));
  int peer = server.Accept();
  const int open = OwnDescriptors();
  ASSERT_EQ(TdiDisconnect(client->connection, TDI_DISCONNECT_RELEASE, 0, nullptr, nullptr), STATUS_PENDING);
  ASSERT_TRUE(WaitFor([&] { return PeerSees(peer) == Seen::kOrderlyClose; }));
  client.reset();
  EXPECT_EQ(OwnDescriptors(), open - 1);
  EXPECT_EQ(PeerSees(peer), Seen::kOrderlyClose);
  close(peer);
}

// The event mask of every epoll registration of the socket `fd` of this
// process (none when no epoll set holds it).
std::vector<unsigned> EpollMasksOf(int fd) {
  std::vector<unsigned> masks;
  DIR* dir = opendir("/proc/self/fdinfo");
  if (!dir) return masks;
  while (dirent* e = readdir(dir)) {
    std::ifstream info(std::string("/proc/self/fdinfo/") + e->d_name);
    std::string line;
    while (std::getline(info, line)) {
      int target = -1;
      unsigned events = 0;
      if (std::sscanf(line.c_str(), "tfd: %d events: %x", &target, &events) == 2 && target == fd)
        masks.push_back(events);
    }
  }
  closedir(dir);
  return masks;
}

// The socket of this process whose local end is `port`.
int SocketWithLocalPort(USHORT port) {
  for (int fd = 3; fd < 4096; ++fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == port)
      return fd;
  }
  return -1;
}

TEST(SocketTransport, AResetBehindUnreadDataIsNotPolledUntilTheDataIsTakenAndThenEndsTheConnection) {
  LoopbackListener server(8);
  Client client;
  client.takeLimit = 10;
  ASSERT_EQ(client.Connect(server.port), STATUS_PENDING);
  ASSERT_TRUE(WaitFor([&] { return client.connectDone == 1; }));
  int peer = server.Accept();
  sockaddr_in far{};
  socklen_t len = sizeof far;
  ASSERT_EQ(getpeername(peer, reinterpret_cast<sockaddr*>(&far), &len), 0);
  int mine = SocketWithLocalPort(ntohs(far.sin_port));
  ASSERT_GE(mine, 0);
  std::string data = Pattern(1000);
  ASSERT_EQ(write(peer, data.data(), data.size()), 1000);
  ASSERT_TRUE(WaitFor([&] { return client.Received().size() == 10; }));
  linger l{1, 0};
  setsockopt(peer, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(peer);
  // The client holds unread data and wants nothing from the socket: a
  // registration left in place would report the reset at every poll.
  ASSERT_TRUE(WaitFor([&] { return EpollMasksOf(mine).empty(); }));

  std::string rest;
  ASSERT_TRUE(client.ReceiveOnce(&rest));
  EXPECT_EQ(rest, data.substr(10));
  ASSERT_TRUE(client.WaitForDisconnect());
  EXPECT_EQ(client.disconnects.front(), TDI_DISCONNECT_ABORT);
}

TEST(SocketTransport, RefusedConnects) {
  int port = FreePort();
  for (ULONG ip : {ULONG{INADDR_LOOPBACK}, ULONG{0}}) {
    Client client;
    ASSERT_EQ(client.Connect(static_cast<USHORT>(port), ip), STATUS_PENDING);
    ASSERT_TRUE(WaitFor([&] { return client.connectDone == 1; }));
    EXPECT_EQ(client.connectStatus, STATUS_CONNECTION_REFUSED) << ip;
  }
}

// A send with nothing queued before it is written from the caller's thread
// and done inside the call when the network takes it all; sends that the
// network cannot take at once queue behind it, and the peer gets every byte
// in order.
TEST(SocketTransport, SendsAreWrittenAtOnceOrQueuedInOrder) {
  LoopbackListener server(8);
  Client client;
  ASSERT_EQ(client.Connect(server.port), STATUS_PENDING);
  ASSERT_TRUE(WaitFor([&] { return client.connectDone == 1; }));
  int peer = server.Accept();

  EXPECT_EQ(TdiSend(client.connection, "a", 1, 0, &Client::OnSent, &client), STATUS_SUCCESS);
  EXPECT_EQ(client.sendsDone, 1);  // before the call returned
  char c;
  ASSERT_EQ(read(peer, &c, 1), 1);

  // More than the socket holds: the first is written in part, the rest queue.
  constexpr int kSends = 8;
  std::string out = Pattern(kSends * 1000000);
  int pending = 0;
  for (int i = 0; i < kSends; ++i)
    pending += TdiSend(client.connection, out.data() + i * 1000000, 1000000, 0, &Client::OnSent, &client) ==
               STATUS_PENDING;
  EXPECT_GT(pending, 0);
  std::string got;
  char buf[65536];
  while (got.size() < out.size()) {
    ssize_t n = read(peer, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_TRUE(got == out);
  ASSERT_TRUE(WaitFor([&] { return client.sendsDone == 1 + kSends; }));
  EXPECT_EQ(client.irqlErrors, 0);
  close(peer);
}

// A client that queues another empty send from every send completion, two
// deep, keeps its connection marked for service from the transport's own
// thread for ever (an empty send needs no room in the socket, and with one
// still queued before it none is written at once). The other connections
// must still be served: at a thousand ports, sessions that were never served
// again stalled for good.
struct Resender {
  PTDI_CONNECTION_OBJECT connection = nullptr;
  std::atomic<bool> stop{false};
  std::atomic<long> sends{0};
  static void OnSent(PVOID ctx, NTSTATUS status, ULONG_PTR) {
    auto* r = static_cast<Resender*>(ctx);
    ++r->sends;
    if (status == STATUS_SUCCESS && !r->stop) {
      EXPECT_EQ(TdiSend(r->connection, "", 0, 0, &OnSent, r), STATUS_PENDING);
    }
  }
};

TEST(SocketTransport, AConnectionKeptBusyByItsOwnCompletionsDoesNotStarveTheOthers) {
  LoopbackListener server(8);
  Resender resender;  // outlives the connections: closing them completes its last sends
  std::string blob = Pattern(16 << 20);
  struct Joined : std::thread {
    ~Joined() { if (joinable()) join(); }  // after the connections' close, which ends its read
  } drain;
  {
    Client busy, other;
    ASSERT_EQ(busy.Connect(server.port), STATUS_PENDING);
    ASSERT_TRUE(WaitFor([&] { return busy.connectDone == 1; }));
    int busyPeer = server.Accept();
    ASSERT_EQ(other.Connect(server.port), STATUS_PENDING);
    ASSERT_TRUE(WaitFor([&] { return other.connectDone == 1; }));
    int otherPeer = server.Accept();

    // More than the socket holds while its peer does not read: the empty
    // sends queue behind it.
    resender.connection = busy.connection;
    ASSERT_EQ(TdiSend(busy.connection, blob.data(), blob.size(), 0, &Client::OnSent, &busy), STATUS_PENDING);
    for (int i = 0; i < 2; ++i)
      ASSERT_EQ(TdiSend(busy.connection, "", 0, 0, &Resender::OnSent, &resender), STATUS_PENDING);
    static_cast<std::thread&>(drain) = std::thread([&] { testsupport::ReadExactly(busyPeer, blob.size()); });
    ASSERT_TRUE(WaitFor([&] { return resender.sends > 1000; }));

    ASSERT_EQ(write(otherPeer, "hello", 5), 5);
    EXPECT_TRUE(WaitFor([&] { return other.Received() == "hello"; })) << "the other connection was never served";
    EXPECT_GT(resender.sends, 1000);
    resender.stop = true;
    drain.join();
    close(busyPeer);
    close(otherPeer);
  }
}

// Sends from several threads at once on one connection. A send that nothing
// is queued before is written from its caller's thread, outside the
// transport's lock; meanwhile the others queue behind it. Each thread's sends
// reach the peer whole and in its order, and every send completes exactly
// once, also those an abortive disconnect cuts off.
struct Sent {
  std::string bytes;
  std::atomic<int> completions{0};
  std::atomic<NTSTATUS> status{STATUS_PENDING};
  static void Done(PVOID ctx, NTSTATUS status, ULONG_PTR) {
    auto* s = static_cast<Sent*>(ctx);
    s->status = status;
    ++s->completions;
  }
};

// A record: thread, sequence number, payload length, then the payload.
std::string Record(int thread, int seq, size_t length) {
  std::string r(8, 0);
  r[0] = static_cast<char>(thread);
  r[1] = static_cast<char>(seq & 0xff);
  r[2] = static_cast<char>(seq >> 8);
  uint32_t n = static_cast<uint32_t>(length);
  std::memcpy(&r[4], &n, 4);
  std::string payload = Pattern(length + thread * 7 + seq % 5).substr(thread * 7 + seq % 5);
  return r + payload;
}

TEST(SocketTransport, SendersOnManyThreadsKeepTheirOrderAndCompleteOnce) {
  constexpr int kThreads = 4, kSends = 250;
  LoopbackListener server(8);
  auto sendAll = [](PTDI_CONNECTION_OBJECT connection, Sent* sends, size_t size, std::atomic<int>* issued) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([=] {
        for (int i = 0; i < kSends; ++i) {
          Sent& s = sends[t * kSends + i];
          s.bytes = Record(t, i, size ? size : 1 + (i * 7919 + t * 104729) % 40000);
          TdiSend(connection, s.bytes.data(), s.bytes.size(), 0, &Sent::Done, &s);
          if (issued) ++*issued;
        }
      });
    return threads;
  };
  auto allCompletedOnce = [](std::unique_ptr<Sent[]>& sends) {
    return WaitFor([&] {
      for (int i = 0; i < kThreads * kSends; ++i)
        if (sends[i].completions == 0) return false;
      return true;
    });
  };

  {
    Client client;
    ASSERT_EQ(client.Connect(server.port), STATUS_PENDING);
    ASSERT_TRUE(WaitFor([&] { return client.connectDone == 1; }));
    int peer = server.Accept();
    auto sends = std::make_unique<Sent[]>(kThreads * kSends);
    std::vector<std::thread> threads = sendAll(client.connection, sends.get(), 0, nullptr);
    int next[kThreads] = {};
    int records = 0;
    bool whole = true;
    std::string stream;
    char buf[65536];
    while (records < kThreads * kSends && whole) {
      ssize_t n = read(peer, buf, sizeof buf);
      if (n <= 0) break;
      stream.append(buf, static_cast<size_t>(n));
      size_t at = 0;
      while (stream.size() - at >= 8) {
        uint32_t length;
        std::memcpy(&length, &stream[at + 4], 4);
        if (stream.size() - at < 8 + length) break;
        int t = stream[at], seq = static_cast<UCHAR>(stream[at + 1]) | static_cast<UCHAR>(stream[at + 2]) << 8;
        whole = t >= 0 && t < kThreads && seq == next[t] && stream.compare(at, 8 + length, Record(t, seq, length)) == 0;
        if (!whole) break;
        ++next[t];
        ++records;
        at += 8 + length;
      }
      stream.erase(0, at);
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(whole) << "a record came out of its thread's order or mixed with another";
    EXPECT_EQ(records, kThreads * kSends);
    ASSERT_TRUE(allCompletedOnce(sends));
    for (int i = 0; i < kThreads * kSends; ++i) {
      EXPECT_EQ(sends[i].completions, 1) << i;
      EXPECT_EQ(sends[i].status, STATUS_SUCCESS) << i;
    }
    close(peer);
  }

  {
    // The peer reads nothing: sends queue until the abort ends them.
    Client client;
    ASSERT_EQ(client.Connect(server.port), STATUS_PENDING);
    ASSERT_TRUE(WaitFor([&] { return client.connectDone == 1; }));
    int peer = server.Accept();
    auto sends = std::make_unique<Sent[]>(kThreads * kSends);
    std::atomic<int> issued{0};
    std::vector<std::thread> threads = sendAll(client.connection, sends.get(), 32768, &issued);
    ASSERT_TRUE(WaitFor([&] { return issued > kThreads * kSends / 4; }));
    std::atomic<int> aborted{0};
    TdiDisconnect(
        client.connection, TDI_DISCONNECT_ABORT, 0,
        [](PVOID c, NTSTATUS, ULONG_PTR) { ++*static_cast<std::atomic<int>*>(c); }, &aborted);
    for (auto& t : threads) t.join();
    ASSERT_TRUE(allCompletedOnce(sends));
    ASSERT_TRUE(WaitFor([&] { return aborted == 1; }));
    ASSERT_TRUE(testsupport::WaitUntilIdle());
    int cutOff = 0;
    for (int i = 0; i < kThreads * kSends; ++i) {
      EXPECT_EQ(sends[i].completions, 1) << i;
      cutOff += sends[i].status != STATUS_SUCCESS;
    }
    EXPECT_GT(cutOff, 0);
    close(peer);
  }
}

// Requests the transport does not leave pending still complete, exactly once,
// at DISPATCH_LEVEL, before the call returns.
TEST(SocketTransport, RequestsRefusedAtOnceCompleteInsideTheCall) {
  struct Done {
    int count = 0;
    NTSTATUS status = STATUS_PENDING;
    KIRQL irql = PASSIVE_LEVEL;
    static void Routine(PVOID context, NTSTATUS status, ULONG_PTR) {
      auto* d = static_cast<Done*>(context);
      ++d->count;
      d->status = status;
      d->irql = KeGetCurrentIrql();
    }
  };
  LoopbackListener server(8);
  Client client;  // connected to nothing: its endpoint is idle
  char buffer[16];
  Done send, receive, connect, datagram;
  EXPECT_EQ(TdiSend(client.connection, "x", 1, 0, &Done::Routine, &send), STATUS_CONNECTION_INVALID);
  EXPECT_EQ(TdiReceive(client.connection, buffer, sizeof buffer, 0, &Done::Routine, &receive),
            STATUS_CONNECTION_INVALID);
  ASSERT_EQ(client.Connect(server.port), STATUS_PENDING);
  EXPECT_EQ(TdiConnect(client.connection, &client.request, nullptr, &Done::Routine, &connect),
            STATUS_CONNECTION_ACTIVE);
  TDI_CONNECTION_INFORMATION nowhere{};
  EXPECT_EQ(TdiSendDatagram(client.address, "x", 1, &nowhere, &Done::Routine, &datagram), STATUS_INVALID_PARAMETER);
  for (Done* d : {&send, &receive, &connect, &datagram}) {
    EXPECT_EQ(d->count, 1);
    EXPECT_EQ(d->irql, DISPATCH_LEVEL);
  }
  EXPECT_EQ(send.status, STATUS_CONNECTION_INVALID);
  EXPECT_EQ(connect.status, STATUS_CONNECTION_ACTIVE);
  ASSERT_TRUE(WaitFor([&] { return client.connectDone == 1; }));  // the first connect still completes
  EXPECT_EQ(client.connectStatus, STATUS_SUCCESS);
}

// Listening address with a connection endpoint that takes the connection.
struct Listener {
  PTDI_ADDRESS_OBJECT address = nullptr;
  PTDI_CONNECTION_OBJECT connection = nullptr;
  TDI_CONNECTION_INFORMATION info{};
  TA_IP_ADDRESS peer{};
  std::atomic<int> accepted{0};
  bool refuse = false;

  static NTSTATUS OnConnect(PVOID ctx, LONG, PVOID, LONG, PVOID, LONG, PVOID, PVOID* connectionContext,
                            TDI_REQUEST* accept) {
    auto* l = static_cast<Listener*>(ctx);
    if (l->refuse) return STATUS_CONNECTION_REFUSED;
    *connectionContext = l;
    accept->Connection = l->connection;
    l->info.RemoteAddress = &l->peer;
    l->info.RemoteAddressLength = sizeof l->peer;
    accept->ReturnInformation = &l->info;
    accept->Completion = [](PVOID c, NTSTATUS s, ULONG_PTR) {
      if (s == STATUS_SUCCESS) ++static_cast<Listener*>(c)->accepted;
    };
    accept->Context = l;
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
};

// Opens an address object at a free port (another one when another test
// took it first); *address stays null when that fails.
USHORT OpenAddressOnAFreePort(TA_IP_ADDRESS* local, PTDI_ADDRESS_OBJECT* address) {
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  USHORT port = testsupport::BindToFreePort([&](USHORT p) {
    TdiInitIpAddress(local, p, 0);
    status = TdiOpenAddress(nullptr, local, address);
    return status != STATUS_ADDRESS_ALREADY_EXISTS;
  });
  EXPECT_EQ(status, STATUS_SUCCESS);
  if (status != STATUS_SUCCESS) *address = nullptr;
  return port;
}

TEST(SocketTransport, ListenAcceptRefuseAndPortInUse) {
  Listener l;
  TA_IP_ADDRESS local;
  USHORT port = OpenAddressOnAFreePort(&local, &l.address);
  ASSERT_NE(l.address, nullptr);
  PTDI_ADDRESS_OBJECT second = nullptr;
  EXPECT_EQ(TdiOpenAddress(nullptr, &local, &second), STATUS_ADDRESS_ALREADY_EXISTS);
  ASSERT_EQ(TdiOpenConnection(nullptr, &l, &l.connection), STATUS_SUCCESS);
  ASSERT_EQ(TdiAssociateAddress(l.connection, l.address), STATUS_SUCCESS);

  EXPECT_EQ(ConnectLoopback(port), -1);  // not listening yet
  ASSERT_EQ(TdiSetEventHandler(l.address, TDI_EVENT_CONNECT, reinterpret_cast<PVOID>(&Listener::OnConnect), &l),
            STATUS_SUCCESS);
  int fd = ConnectLoopback(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WaitFor([&] { return l.accepted == 1; }));
  TA_IP_ADDRESS mine;
  ASSERT_EQ(TdiQueryConnectionAddress(l.connection, &mine), STATUS_SUCCESS);
  USHORT p;
  TdiReadIpAddress(&mine, sizeof mine, &p, nullptr);
  EXPECT_EQ(p, port);

  // A second connection is refused (the endpoint is busy): the peer sees a reset.
  int fd2 = ConnectLoopback(port);
  if (fd2 >= 0) {
    char c;
    EXPECT_LE(read(fd2, &c, 1), 0);
    close(fd2);
  }
  // Stop listening: refused at once.
  TdiSetEventHandler(l.address, TDI_EVENT_CONNECT, nullptr, nullptr);
  EXPECT_EQ(ConnectLoopback(port), -1);
  close(fd);
  TdiCloseConnection(l.connection);
  TdiCloseAddress(l.address);
}

// Inbound endpoints, which the transport deals to its I/O threads, all
// associated with one listening address object: each connection's events
// (accept completion, data, close) come from one thread, the accept's
// completion before the first data; and once the address object is closed
// no handler of it runs any more, while the peers keep sending.
struct Inbound {
  PTDI_CONNECTION_OBJECT connection = nullptr;
  TDI_CONNECTION_INFORMATION info{};
  TA_IP_ADDRESS peer{};
  std::atomic<bool> accepted{false};
  std::atomic<size_t> received{0};
  std::atomic<int> offersBeforeAccept{0};
  std::atomic<int> otherThreads{0};
  std::atomic<PKTHREAD> thread{nullptr};
  void Seen() {
    PKTHREAD none = nullptr, me = KeGetCurrentThread();
    if (!thread.compare_exchange_strong(none, me) && none != me) ++otherThreads;
  }
};

struct InboundListener {
  PTDI_ADDRESS_OBJECT address = nullptr;
  std::vector<std::unique_ptr<Inbound>> endpoints;
  std::atomic<size_t> next{0};
  std::atomic<bool> closed{false};
  std::atomic<int> eventsAfterClose{0};

  static NTSTATUS OnConnect(PVOID ctx, LONG, PVOID, LONG, PVOID, LONG, PVOID, PVOID* connectionContext,
                            TDI_REQUEST* accept) {
    auto* l = static_cast<InboundListener*>(ctx);
    size_t i = l->next++;
    if (i >= l->endpoints.size()) return STATUS_CONNECTION_REFUSED;
    Inbound* e = l->endpoints[i].get();
    *connectionContext = e;
    accept->Connection = e->connection;
    e->info.RemoteAddress = &e->peer;
    e->info.RemoteAddressLength = sizeof e->peer;
    accept->ReturnInformation = &e->info;
    accept->Completion = [](PVOID c, NTSTATUS s, ULONG_PTR) {
      auto* e = static_cast<Inbound*>(c);
      e->Seen();
      if (s == STATUS_SUCCESS) e->accepted = true;
    };
    accept->Context = e;
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  static NTSTATUS OnReceive(PVOID ctx, PVOID connectionContext, ULONG, ULONG indicated, ULONG, ULONG* taken, PVOID,
                            TDI_REQUEST*) {
    auto* l = static_cast<InboundListener*>(ctx);
    auto* e = static_cast<Inbound*>(connectionContext);
    if (l->closed) ++l->eventsAfterClose;
    e->Seen();
    if (!e->accepted) ++e->offersBeforeAccept;
    e->received += indicated;
    *taken = indicated;
    return STATUS_SUCCESS;
  }
  static NTSTATUS OnDisconnect(PVOID ctx, PVOID connectionContext, LONG, PVOID, LONG, PVOID, ULONG) {
    auto* l = static_cast<InboundListener*>(ctx);
    if (l->closed) ++l->eventsAfterClose;
    static_cast<Inbound*>(connectionContext)->Seen();
    return STATUS_SUCCESS;
  }
};

TEST(SocketTransport, InboundConnectionsOnEveryThreadKeepTheirOrderAndStopWithTheirAddress) {
  constexpr size_t kEndpoints = 12;
  constexpr size_t kFirst = 65536;
  InboundListener l;
  TA_IP_ADDRESS local;
  USHORT port = OpenAddressOnAFreePort(&local, &l.address);
  ASSERT_NE(l.address, nullptr);
  for (size_t i = 0; i < kEndpoints; ++i) {
    auto e = std::make_unique<Inbound>();
    ASSERT_EQ(TdiOpenConnection(nullptr, e.get(), &e->connection), STATUS_SUCCESS);
    ASSERT_EQ(TdiAssociateAddress(e->connection, l.address), STATUS_SUCCESS);
    l.endpoints.push_back(std::move(e));
  }
  TdiSetEventHandler(l.address, TDI_EVENT_RECEIVE, reinterpret_cast<PVOID>(&InboundListener::OnReceive), &l);
  TdiSetEventHandler(l.address, TDI_EVENT_DISCONNECT, reinterpret_cast<PVOID>(&InboundListener::OnDisconnect), &l);
  ASSERT_EQ(TdiSetEventHandler(l.address, TDI_EVENT_CONNECT, reinterpret_cast<PVOID>(&InboundListener::OnConnect),
                               &l),
            STATUS_SUCCESS);

  // Each peer writes at once, before its accept can have completed, and then
  // keeps writing.
  std::atomic<bool> stop{false};
  std::atomic<size_t> writes{0};
  std::vector<int> peers;
  std::vector<std::thread> writers;
  std::string first = Pattern(kFirst);
  for (size_t i = 0; i < kEndpoints; ++i) {
    int fd = ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    peers.push_back(fd);
    writers.emplace_back([&, fd] {
      if (write(fd, first.data(), first.size()) != static_cast<ssize_t>(first.size())) return;
      char more[512] = {};
      while (!stop && write(fd, more, sizeof more) > 0) {
        ++writes;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  for (auto& e : l.endpoints) ASSERT_TRUE(WaitFor([&] { return e->received >= kFirst; }));

  TdiSetEventHandler(l.address, TDI_EVENT_CONNECT, nullptr, nullptr);
  TdiCloseAddress(l.address);
  l.closed = true;
  // The peers go on writing meanwhile.
  size_t written = writes;
  ASSERT_TRUE(WaitFor([&] { return writes >= written + 20 * kEndpoints; }));
  stop = true;
  for (auto& w : writers) w.join();
  for (auto& e : l.endpoints) TdiCloseConnection(e->connection);
  for (int fd : peers) close(fd);

  EXPECT_EQ(l.eventsAfterClose, 0);
  for (auto& e : l.endpoints) {
    EXPECT_TRUE(e->accepted);
    EXPECT_EQ(e->offersBeforeAccept, 0);
    EXPECT_EQ(e->otherThreads, 0);
  }
}

// Two connections on two I/O threads, each closing the other from the work
// its own thread runs after a receive event, both at the same moment:
// neither thread may wait for the other's loop.
struct CrossCloser {
  PTDI_ADDRESS_OBJECT address = nullptr;
  PTDI_CONNECTION_OBJECT connection = nullptr;
  TA_IP_ADDRESS remote{};
  TDI_CONNECTION_INFORMATION request{};
  std::atomic<int> connected{0};
  std::atomic<PKTHREAD> thread{nullptr};
  std::atomic<bool> armed{false};
  CrossCloser* other = nullptr;
  std::atomic<int>* arrived = nullptr;
  std::atomic<int>* closed = nullptr;

  static NTSTATUS OnReceive(PVOID, PVOID ctx, ULONG, ULONG indicated, ULONG, ULONG* taken, PVOID, TDI_REQUEST*) {
    auto* self = static_cast<CrossCloser*>(ctx);
    *taken = indicated;
    self->thread = KeGetCurrentThread();
    if (self->armed.exchange(false)) TdiQueuePassiveWork(&CloseOther, self);
    return STATUS_SUCCESS;
  }
  static void CloseOther(PVOID ctx) {
    auto* self = static_cast<CrossCloser*>(ctx);
    ++*self->arrived;
    WaitFor([&] { return *self->arrived == 2; });
    TdiCloseConnection(self->other->connection);
    ++*self->closed;
  }
};

TEST(SocketTransport, IoThreadsClosingEachOthersConnectionsAtOnceDoNotWaitForEachOther) {
  LoopbackListener server(8);
  std::atomic<int> arrived{0}, closed{0};
  CrossCloser ends[2];
  int peers[2];
  for (int i = 0; i < 2; ++i) {
    CrossCloser& e = ends[i];
    e.other = &ends[1 - i];
    e.arrived = &arrived;
    e.closed = &closed;
    TA_IP_ADDRESS any;
    TdiInitIpAddress(&any, 0, 0);
    ASSERT_EQ(TdiOpenAddress(nullptr, &any, &e.address), STATUS_SUCCESS);
    ASSERT_EQ(TdiOpenConnection(nullptr, &e, &e.connection), STATUS_SUCCESS);
    ASSERT_EQ(TdiAssociateAddress(e.connection, e.address), STATUS_SUCCESS);
    TdiSetEventHandler(e.address, TDI_EVENT_RECEIVE, reinterpret_cast<PVOID>(&CrossCloser::OnReceive), &e);
    TdiInitIpAddress(&e.remote, server.port, INADDR_LOOPBACK);
    e.request.RemoteAddress = &e.remote;
    e.request.RemoteAddressLength = sizeof e.remote;
    auto onConnected = [](PVOID c, NTSTATUS s, ULONG_PTR) {
      if (s == STATUS_SUCCESS) ++static_cast<CrossCloser*>(c)->connected;
    };
    ASSERT_EQ(TdiConnect(e.connection, &e.request, nullptr, onConnected, &e), STATUS_PENDING);
    ASSERT_TRUE(WaitFor([&] { return e.connected == 1; }));
    peers[i] = server.Accept();
    ASSERT_EQ(write(peers[i], "x", 1), 1);
    ASSERT_TRUE(WaitFor([&] { return e.thread != nullptr; }));
  }
  if (ends[0].thread == ends[1].thread) {
    for (CrossCloser& e : ends) TdiCloseConnection(e.connection);
  } else {
    for (CrossCloser& e : ends) e.armed = true;
    for (int fd : peers) ASSERT_EQ(write(fd, "y", 1), 1);
    ASSERT_TRUE(WaitFor([&] { return closed == 2; }));
  }
  for (CrossCloser& e : ends) TdiCloseAddress(e.address);
  for (int fd : peers) close(fd);
  if (ends[0].thread == ends[1].thread) GTEST_SKIP() << "one I/O thread serves both";
}

TEST(SocketTransport, DatagramsBothWays) {
  int peer = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(peer, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(peer, reinterpret_cast<sockaddr*>(&sa), &len);

  struct Box {
    std::mutex mu;
    std::string data;
    USHORT port = 0;
  } box;
  PTDI_ADDRESS_OBJECT a = nullptr;
  TA_IP_ADDRESS any;
  TdiInitIpAddress(&any, 0, INADDR_LOOPBACK);
  ASSERT_EQ(TdiOpenAddress("\\Device\\Udp", &any, &a), STATUS_SUCCESS);
  TdiSetEventHandler(a, TDI_EVENT_RECEIVE_DATAGRAM,
                     reinterpret_cast<PVOID>(+[](PVOID ctx, LONG slen, PVOID src, LONG, PVOID, ULONG, ULONG n, ULONG,
                                                  ULONG* taken, PVOID data, TDI_REQUEST*) -> NTSTATUS {
                       auto* b = static_cast<Box*>(ctx);
                       std::lock_guard<std::mutex> l(b->mu);
                       b->data.assign(static_cast<char*>(data), n);
                       TdiReadIpAddress(src, slen, &b->port, nullptr);
                       *taken = n;
                       return STATUS_SUCCESS;
                     }),
                     &box);
  TA_IP_ADDRESS to;
  TdiInitIpAddress(&to, ntohs(sa.sin_port), INADDR_LOOPBACK);
  TDI_CONNECTION_INFORMATION dest{};
  dest.RemoteAddress = &to;
  dest.RemoteAddressLength = sizeof to;
  static std::atomic<int> sent;
  sent = 0;
  ASSERT_EQ(TdiSendDatagram(a, "ping", 4, &dest, [](PVOID, NTSTATUS s, ULONG_PTR) { sent += s == 0; }, nullptr),
            STATUS_PENDING);
  char buf[16];
  sockaddr_in from{};
  socklen_t flen = sizeof from;
  ASSERT_EQ(recvfrom(peer, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen), 4);
  ASSERT_TRUE(WaitFor([&] { return sent == 1; }));
  sendto(peer, "pong!", 5, 0, reinterpret_cast<sockaddr*>(&from), flen);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> l(box.mu);
    return box.data == "pong!";
  }));
  EXPECT_EQ(box.port, ntohs(sa.sin_port));
  TdiCloseAddress(a);
  close(peer);
}

}  // namespace
