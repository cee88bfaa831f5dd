// The TCP socket against loopback servers, by address and by name (through
// the hosts table and through dnsmasq), inside a network namespace of the
// test's own.
#include "net/tcp_socket.h"

#include <poll.h>

#include <mutex>

#include "net/dns_resolver.h"
#include "net/tcp_listener.h"
#include "net/tdi_socket_pool.h"
#include "net/udp_socket.h"
#include "net_test_support.h"
#include "tests/support/loopback.h"
#include "platform/ke/clock.h"
#include "platform/reg/host.h"

namespace {

// Being a namespace-scope object, it is constructed before main starts any test. SetUp asks
// whether it worked and skips the test otherwise, since the tests need name server addresses of
// their own, such as port 53 on 127.0.0.9.
testsupport::OwnNetworkNamespace ownNamespace;
namespace clk = platform::clock;
using nettest::Ip;
using testsupport::WaitFor;

// Records the socket's events for the test to check. They can arrive on another thread, so the
// vectors are touched only under mu, and readable is atomic.
struct Owner : StreamSocketEventSink {
  std::mutex mu;
  std::vector<int> opened;  // statuses
  std::vector<int> closed;
  SocketAddress openedAddress{};
  std::atomic<int> readable{0};
  int ConnectionOpened(int status, const SocketAddress* address, USHORT port) override {
    std::lock_guard<std::mutex> lock(mu);
    opened.push_back(status);
    if (address) openedAddress = *address;
    return 0;
  }
  int ConnectionClosed(int status) override {
    std::lock_guard<std::mutex> lock(mu);
    closed.push_back(status);
    return 0;
  }
  int ReadyToReceive() override {
    ++readable;
    return 0;
  }
  // Gives the first status recorded, or 1 when none came in time. An old status would be returned
  // at once, so a test that connects again has to clear opened first.
  int WaitOpened(int ms = 5000) {
    EXPECT_TRUE(WaitFor([&] {
      // The lock is held for one look only, so that ConnectionOpened can get in between two looks.
      std::lock_guard<std::mutex> lock(mu);
      return !opened.empty();
    }, ms));
    std::lock_guard<std::mutex> lock(mu);
    return opened.empty() ? 1 : opened.front();
  }
};

// A free port nobody listens on.
USHORT ClosedPort() { return testsupport::FreePort(); }

// Listens on a port that was free (another one when another test took it
// between the choice and the listen); 0 when the listen failed otherwise.
USHORT ListenOnAFreePort(TCPListener* listener) {
  // Starts as a failure, so a search that never got to call Listen also ends in 0.
  int listening = 1;
  USHORT port = testsupport::BindToFreePort([&](USHORT p) {
    listening = listener->Listen(p);
    // Only a port in use asks for another try. Any other error counts as the end of the search,
    // and the return below turns it into 0.
    return listening != SOCKERR_PORT_IN_USE;
  });
  return listening == 0 ? port : 0;
}

// A hosts table held in memory, so that the names a test sees do not depend on the machine's own
// file.
struct MemoryHosts : HostsSource {
  std::string text;
  size_t at = 0;
  bool Open(LONGLONG* changeTime) override {
    // Each Open reads from the top again; without this a second pass would find the table empty.
    at = 0;
    *changeTime = 1;
    return true;
  }
  ULONG ReadLine(char* buffer, ULONG maximum) override {
    ULONG n = 0;
    while (at < text.size() && n < maximum) {
      char c = text[at++];
      buffer[n++] = c;
      if (c == '\n') break;
    }
    buffer[n] = '\0';
    return n;
  }
  void Close() override {}
};

std::string Text(int code, ULONG value = 0) {
  char buffer[256];
  SocketErrorText(code, value, buffer, sizeof buffer);
  return buffer;
}

class TcpSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::InOwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own";
    // The registry is shared by the whole process: values left by an earlier test would otherwise
    // mix with those loaded below.
    platform::reg::Clear();
    std::string error;
    ASSERT_TRUE(platform::reg::LoadText(
        "Windows Registry Editor Version 5.00\n"
        "[HKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\Zorvane\\Comstrand\\4.0]\n"
        "\"ForceNameServer\"=\"127.0.0.1\"\n"
        "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Tcpip\\Parameters]\n"
        "\"SearchList\"=\"example.test\"\n",
        "test.reg", &error))
        << error;
    dnsmasq = std::make_unique<testsupport::Dnsmasq>(
        std::vector<std::string>{"--local=/example.test/", "--server=/slow.test/127.0.0.9"},
        "127.0.0.1 server.example.test\n");
    ASSERT_TRUE(dnsmasq->Ready());
    hosts.text = "127.0.0.1 fromhosts\n";
    // dnsResolver outlives the test, while hosts is a member of it. The earlier source is kept so
    // that TearDown can put it back before hosts is destroyed.
    systemHosts = dnsResolver->Hosts().Source();
    dnsResolver->Hosts().SetSource(&hosts);
    ASSERT_GE(dnsResolver->Start(udpSocketFactory.get()), 1);
    CreateMutexObject(mutex);
    // The socket gets the address of mutex, not a copy, so the mutex is created before it and
    // destroyed after it.
    socket = tcpSocketFactory->createStream(&owner, thread.Table(), &mutex);
    ASSERT_NE(socket, nullptr);
  }
  void TearDown() override {
    // On the socket's own thread, as its owner does: a deferred call may be
    // running there.
    thread.Run([this] { delete socket; });
    DestroyMutexObject(mutex);
    // The resolver is stopped while its hosts source and its name server still exist; only then
    // are they taken away.
    dnsResolver->Stop();
    dnsResolver->Hosts().SetSource(systemHosts);
    dnsmasq.reset();
  }
  testsupport::TimerThread thread;
  Owner owner;
  MutexHolder mutex = nullptr;
  StreamSocket* socket = nullptr;
  MemoryHosts hosts;
  HostsSource* systemHosts = nullptr;
  std::unique_ptr<testsupport::Dnsmasq> dnsmasq;
};

TEST_F(TcpSocketTest, ConnectsByAddressAndByName) {
  testsupport::LoopbackListener server;
  // Four ways to the same server: a plain address, the hosts table, a full DNS name, and a short
  // name that the SearchList suffix completes to server.example.test. One socket serves all four
  // rounds, so each also shows that it can connect again after ConnectAbort.
  for (const char* host : {"127.0.0.1", "fromhosts", "server.example.test", "server"}) {
    Owner* o = &owner;
    {
      std::lock_guard<std::mutex> lock(o->mu);
      o->opened.clear();
    }
    // Cleared like opened, or the wait for "pong" would be satisfied by the event of the round
    // before.
    owner.readable = 0;
    ASSERT_EQ(socket->ConnectTo(host, server.port), 0) << host;
    EXPECT_EQ(owner.WaitOpened(), 0) << host;
    EXPECT_TRUE(socket->IsConnected()) << host;
    EXPECT_EQ(socket->GetRemoteAddress()->address, Ip("127.0.0.1")) << host;
    EXPECT_EQ(socket->GetRemotePort(), server.port) << host;
    EXPECT_EQ(socket->ConnectTo(host, server.port), SOCKERR_ALREADY_OPEN);
    // The connect could be reported before this accept, because the kernel completes the handshake
    // for a listening socket by itself.
    int peer = accept(server.fd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    // Receive events are asked for before the peer answers; the wait on readable below depends on
    // one.
    ASSERT_EQ(socket->ReceiveNotify(true, false), 0);
    EXPECT_EQ(socket->Send("ping", 4), 4);
    char buffer[16] = {};
    EXPECT_EQ(recv(peer, buffer, sizeof buffer, 0), 4);
    EXPECT_EQ(send(peer, "pong", 4, 0), 4);
    ASSERT_TRUE(WaitFor([&] { return owner.readable > 0; }));
    EXPECT_EQ(socket->Receive(buffer, sizeof buffer), 4);
    EXPECT_EQ(std::string(buffer, 4), "pong");
    // Frees the socket for the next host: ConnectTo on an open one gives SOCKERR_ALREADY_OPEN, as
    // checked above.
    EXPECT_EQ(socket->ConnectAbort(), 0);
    EXPECT_FALSE(socket->IsConnected());
    close(peer);
  }
}

TEST_F(TcpSocketTest, FailuresReportTheirResultsAndTexts) {
  struct Case {
    const char* host;
    bool closedPort;
    int result;
    int lastError;
    const char* text;
  };
  const Case cases[] = {
      {"127.0.0.1", true, SOCKERR_REFUSED, 10061, "WINSOCK: connection refused"},
      {"server", true, SOCKERR_REFUSED, 10061, "WINSOCK: connection refused"},
      {"nosuchname.example.test", false, SOCKERR_BAD_ADDRESS, 11001, "WINSOCK: unknown/bad IP address"},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> lock(owner.mu);
      owner.opened.clear();
    }
    // Even an attempt bound to fail starts with 0; the failure arrives later through
    // ConnectionOpened.
    ASSERT_EQ(socket->ConnectTo(c.host, ClosedPort()), 0) << c.host;
    int status = owner.WaitOpened();
    EXPECT_EQ(status, c.result) << c.host;
    EXPECT_EQ(socket->GetLastError(), c.lastError) << c.host;
    EXPECT_EQ(Text(status), c.text) << c.host;
    EXPECT_FALSE(socket->IsConnecting());
  }
  EXPECT_EQ(Text(DNS_SERVER_FAILURE), "DNS: domain name does not exist");
}

TEST_F(TcpSocketTest, ResolverTimeOut) {
  nettest::UdpPeer silentUpstream("127.0.0.9", 53);
  ASSERT_TRUE(silentUpstream.bound);
  // From here time-outs follow the test's clock, so the resolver's runs out without a real wait.
  clk::ManualScope manual;
  ASSERT_TRUE(clk::Settle());
  ASSERT_EQ(socket->ConnectTo("never.slow.test", 23), 0);
  EXPECT_TRUE(socket->IsConnecting());
  // The query must have reached the silent server before the clock moves, so that what expires is
  // a lookup really under way.
  ASSERT_FALSE(silentUpstream.Receive().empty());  // dnsmasq passed it on
  clk::Run(15000, 500);
  EXPECT_EQ(owner.WaitOpened(), SOCKERR_BAD_ADDRESS);
  // The status is the same SOCKERR_BAD_ADDRESS as for an unknown name; only the last error tells
  // them apart, 11002 here against 11001 there.
  EXPECT_EQ(socket->GetLastError(), 11002);
}

TEST_F(TcpSocketTest, LookupsOfConnectAndResolveNameStayApart) {
  struct Listener : NameResolveListener {
    std::atomic<int> calls{0};
    std::atomic<int> error{-100};
    std::atomic<ULONG> address{0};
    void NameResolved(int e, HostRecord* host) override {
      error = e;
      if (host && host->h_addr_list[0]) {
        ULONG v;
        std::memcpy(&v, host->h_addr_list[0], 4);  // host byte order during the call
        address = v;
      }
      // Counted last, so a test that has seen calls change can read error and address of that
      // call.
      ++calls;
    }
  } listener;
  testsupport::LoopbackListener server;
  ASSERT_EQ(socket->ResolveName(&listener, "nosuchname.example.test"), 0);
  // A second ResolveName is refused while the first is pending, yet the ConnectTo below is
  // accepted: the two kinds of lookup do not block each other.
  EXPECT_EQ(socket->ResolveName(&listener, "server"), SOCKERR_ALREADY_OPEN);
  ASSERT_EQ(socket->ConnectTo("server", server.port), 0);
  EXPECT_EQ(owner.WaitOpened(), 0);  // the connect got its own answer
  ASSERT_TRUE(WaitFor([&] { return listener.calls == 1; }));
  EXPECT_EQ(listener.error, 11001);  // and the lookup its own
  socket->ConnectAbort();
  Listener dotted;
  EXPECT_EQ(socket->ResolveName(&dotted, "10.1.2.3"), 0);
  // No wait is needed: a dotted address is answered before ResolveName returns.
  EXPECT_EQ(dotted.calls, 1);
  EXPECT_EQ(dotted.address, Ip("10.1.2.3"));
}

TEST_F(TcpSocketTest, EveryPipeGoesBackToThePool) {
  // The pool is shared, so the test compares with the count at its start rather than with zero.
  ULONG before = tdiSocketPool->InUseCount();
  ASSERT_EQ(socket->ConnectTo("nosuchname.example.test", 23), 0);
  EXPECT_EQ(owner.WaitOpened(), SOCKERR_BAD_ADDRESS);
  EXPECT_EQ(tdiSocketPool->InUseCount(), before + 1);  // the own pipe, kept for the next attempt
  thread.Run([this] { delete socket; });
  // TearDown deletes socket too; deleting null does nothing.
  socket = nullptr;
  EXPECT_EQ(tdiSocketPool->InUseCount(), before);
}

// An inbound connection: the listener hands it to the socket, whose
// listener pipe takes it.
TEST_F(TcpSocketTest, AcceptsThroughAListener) {
  struct ListenOwner : TCPListenerOwner {
    StreamSocket* socket = nullptr;
    StreamSocket* IncomingConnection(TCPListener*, const SocketAddress*, const SocketAddress*) override {
      return socket;
    }
  } listenOwner;
  listenOwner.socket = socket;
  TCPListener* listener = tcpListenerFactory->create(&listenOwner);
  ASSERT_NE(listener, nullptr);
  USHORT port = ListenOnAFreePort(listener);
  ASSERT_NE(port, 0);
  // The socket is attached before the client connects, so that it is ready to take the connection.
  ASSERT_EQ(socket->SetListener(listener), 0);
  int client = testsupport::ConnectLoopback(port);
  ASSERT_GE(client, 0);
  EXPECT_EQ(owner.WaitOpened(), 0);
  EXPECT_TRUE(socket->IsConnected());
  EXPECT_TRUE(socket->IsInbound());
  EXPECT_EQ(socket->GetRemoteAddress()->address, Ip("127.0.0.1"));
  ASSERT_EQ(socket->ReceiveNotify(true, false), 0);
  EXPECT_EQ(send(client, "in", 2, 0), 2);
  char buffer[8] = {};
  // Receive itself is the condition: it is repeated until the two bytes are there, and that
  // successful call is the one that fills buffer.
  ASSERT_TRUE(WaitFor([&] { return socket->Receive(buffer, sizeof buffer) == 2; }));
  EXPECT_EQ(std::string(buffer, 2), "in");
  close(client);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(owner.mu);
    return !owner.closed.empty();
  }));
  EXPECT_FALSE(socket->IsConnected());
  socket->SetListener(nullptr);
  thread.Run([this] { delete socket; });  // before the listener it was attached to
  socket = nullptr;
  listener->Close();
  // The pool keeps an accepted connection's pipe for a while, naming the
  // listen socket; let it go before the listener does.
  tdiSocketPool->Sweep(true);
  delete listener;
}

// A socket destroyed while the connection it took is not yet reported (its
// owner's thread never ran the report): the peer sees the connection end.
TEST_F(TcpSocketTest, AConnectionTakenButNotYetReportedEndsWithTheSocket) {
  struct ListenOwner : TCPListenerOwner {
    StreamSocket* socket = nullptr;
    StreamSocket* IncomingConnection(TCPListener*, const SocketAddress*, const SocketAddress*) override {
      return socket;
    }
  } listenOwner;
  TimerTable unserved;  // no thread runs it: nothing is reported
  Owner quiet;
  StreamSocket* taker = tcpSocketFactory->createStream(&quiet, &unserved, &mutex);
  ASSERT_NE(taker, nullptr);
  listenOwner.socket = taker;
  TCPListener* listener = tcpListenerFactory->create(&listenOwner);
  USHORT port = ListenOnAFreePort(listener);
  ASSERT_NE(port, 0);
  ASSERT_EQ(taker->SetListener(listener), 0);
  int client = testsupport::ConnectLoopback(port);
  ASSERT_GE(client, 0);
  // With no report to wait for, the listener's count is the sign that the connection was taken.
  // Deleting taker earlier could miss the case under test.
  ASSERT_TRUE(WaitFor([&] { return listener->AcceptedCount() == 1; }));
  delete taker;
  pollfd p{client, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1) << "the peer's connection is still open";
  char buffer[8];
  // Either ending will do: 0 is an orderly close, -1 a reset.
  EXPECT_LE(recv(client, buffer, sizeof buffer, 0), 0);
  close(client);
  listener->Close();
  tdiSocketPool->Sweep(true);
  delete listener;
}

}  // namespace
