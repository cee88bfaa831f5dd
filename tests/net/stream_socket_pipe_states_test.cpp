// The stream socket pipe against the deterministic test transport: event
// orderings a real network reaches only by chance, as a table of sequences,
// and the send path's rules.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/stream_socket_pipe.h"
#include "platform/tdi/test_transport.h"
#include "tests/support/wait.h"

namespace {

constexpr const char* kDevice = "\\Device\\TestTcp";

// The client: records its events; reads whatever is offered.
struct Client : StreamSocketEventSink {
  KStreamSocketPipe* pipe = nullptr;
  std::vector<std::string> events;
  MutexHolder* lock = nullptr;  // the lock it names to the pipe
  bool unlockedEvent = false;   // a data event came without it
  void CheckLock() {
    if (lock != nullptr && KeReadStateMutex(*lock) > 0) unlockedEvent = true;
  }
  int ReadyToReceive() override {
    CheckLock();
    char buf[64];
    std::string got;
    int n;
    while ((n = pipe->Read(buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    if (!got.empty()) events.push_back("recv:" + got);
    return 0;
  }
  int ReadyToSend() override {
    CheckLock();
    events.push_back("send");
    return 0;
  }
  int ConnectionOpened(int status, const SocketAddress*, USHORT) override {
    events.push_back("opened:" + std::to_string(status));
    return 0;
  }
  int ConnectionClosed(int status) override {
    events.push_back("closed:" + std::to_string(status));
    return 0;
  }
};

// A listening endpoint whose connect hook hands every indication to the pipe.
struct Listen : DNIKStreamSocket {
  KStreamSocketPipe* pipe = nullptr;
  Listen() : DNIKStreamSocket(nullptr, 16, 6, kDevice) {}
  ~Listen() override { Shutdown(); }
  bool OnConnect(LONG length, PVOID address, LONG, PVOID, DNIKStreamSocket** chosen) override {
    SocketAddress remote;
    TdiReadIpAddress(address, length, &remote.port, &remote.address);
    return pipe->acceptConnectionFrom(nullptr, remote, chosen) == STATUS_SUCCESS;
  }
};

// A pipe that records every send completion it is given.
struct CountingPipe : KStreamSocketPipe {
  using KStreamSocketPipe::KStreamSocketPipe;
  std::vector<NTSTATUS> sendCompletions;
  void On_sendComplete(PVOID context, NTSTATUS status, ULONG_PTR information) override {
    sendCompletions.push_back(status);
    KStreamSocketPipe::On_sendComplete(context, status, information);
  }
};

struct Harness {
  TestTransport tt{kDevice};
  TimerTable table;
  Client client;
  CountingPipe* pipe = new CountingPipe(&client, &table, nullptr, 16, 6, kDevice);
  Listen* listen = nullptr;

  Harness() { client.pipe = pipe; }
  ~Harness() {
    delete pipe;
    delete listen;
  }
  TestTransport::Connection* Conn() { return tt.ConnectionFor(static_cast<DNIKStreamSocket*>(pipe)); }
  void Pump() {
    while (table.NextDue() == 0) table.FireDue();
  }
  void Accept() {
    listen = new Listen;
    listen->pipe = pipe;
    listen->SetEvents(true);
    listen->EnableListening(true);
    ASSERT_TRUE(pipe->bind(listen));
    ASSERT_TRUE(tt.IndicateConnect(tt.AddressOf(tt.ConnectionFor(static_cast<DNIKStreamSocket*>(listen))), 5000,
                                   0x7F000001));
  }
  std::string Events() {
    std::ostringstream s;
    for (size_t i = 0; i < client.events.size(); ++i) s << (i ? " " : "") << client.events[i];
    return s.str();
  }
};

enum Op {
  Connect,       // the pipe connects
  ConnectDone,   // the transport completes the connect with arg
  Accept,        // a connection indication is handed to the pipe
  AcceptDone,    // the transport completes the accept with arg
  Disconnect,    // the client disconnects, abortive when arg
  DisconnectDone,
  PeerData,      // the receive event offers text
  PeerRelease,   // the peer's orderly close
  PeerAbort,     // the peer's reset
  Write,         // the client writes text
  SendDone,      // the transport completes the oldest send with arg
  CancelRace,    // the next connect cancel loses against the completion
  Pump,          // the client's thread runs what is queued
};

struct Step {
  Op op;
  LONG arg = 0;
  const char* text = "";
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  const char* events;
  ULONG finalState;
};

constexpr LONG kRefused = STATUS_CONNECTION_REFUSED;
constexpr LONG kReset = STATUS_CONNECTION_RESET;

const Case kCases[] = {
    {"connect succeeds", {{Connect}, {ConnectDone, 0}, {Pump}}, "opened:0", PIPE_ESTABLISHED},
    {"connect refused, reported once", {{Connect}, {ConnectDone, kRefused}, {Pump}}, "opened:-1073741258",
     PIPE_CLOSED},
    {"disconnect cancels a pending connect", {{Connect}, {Disconnect, 1}, {Pump}}, "", PIPE_CLOSED},
    {"cancel loses against the completion",
     {{CancelRace}, {Connect}, {Disconnect, 1}, {DisconnectDone}, {Pump}},
     "",
     PIPE_CLOSED},
    {"dropped before the open was reported",
     {{Connect}, {ConnectDone, 0}, {PeerData, 0, "abc"}, {PeerRelease}, {DisconnectDone}, {Pump}},
     "opened:0 recv:abc closed:0",
     PIPE_CLOSED},
    {"accepted", {{Accept}, {AcceptDone, 0}, {Pump}, {PeerData, 0, "hi"}, {Pump}}, "opened:0 recv:hi",
     PIPE_ESTABLISHED},
    {"client cancels a pending accept",
     {{Accept}, {Disconnect, 1}, {AcceptDone, 0}, {Pump}, {DisconnectDone}, {Pump}},
     "",
     PIPE_CLOSED},
    {"peer leaves before the accept completes",
     {{Accept}, {PeerAbort}, {AcceptDone, kReset}, {Pump}},
     "opened:-1073741258",
     PIPE_CLOSED},
    {"peer resets an open connection",
     {{Connect}, {ConnectDone, 0}, {Pump}, {PeerData, 0, "xy"}, {PeerAbort}, {Pump}},
     "opened:0 recv:xy closed:-1073741299",
     PIPE_CLOSED},
    {"peer closes an open connection",
     {{Connect}, {ConnectDone, 0}, {Pump}, {PeerData, 0, "xy"}, {PeerRelease}, {DisconnectDone}, {Pump}},
     "opened:0 recv:xy closed:0",
     PIPE_CLOSED},
    {"local orderly close",
     {{Connect}, {ConnectDone, 0}, {Pump}, {Disconnect, 0}, {DisconnectDone}, {PeerRelease}, {Pump}},
     "opened:0",
     PIPE_CLOSED},
    {"a failed send still raises ReadyToSend",
     {{Connect}, {ConnectDone, 0}, {Pump}, {Write, 0, "data"}, {SendDone, kReset}, {Pump}},
     "opened:0 send",
     PIPE_ESTABLISHED},
};

class Orderings : public ::testing::TestWithParam<Case> {};

TEST_P(Orderings, EventsAndFinalState) {
  const Case& c = GetParam();
  Harness h;
  for (const Step& s : c.steps) {
    switch (s.op) {
      case Connect:
        EXPECT_EQ(h.pipe->connect({23, 0x7F000001}), STATUS_PENDING);
        break;
      case ConnectDone: h.tt.CompleteConnect(h.Conn(), s.arg); break;
      case Accept: h.Accept(); break;
      case AcceptDone: h.tt.CompleteAccept(h.Conn(), s.arg); break;
      case Disconnect: h.pipe->disconnect(s.arg != 0); break;
      case DisconnectDone: h.tt.CompleteDisconnect(h.Conn()); break;
      case PeerData: h.tt.IndicateReceive(h.Conn(), s.text); break;
      case PeerRelease: h.tt.IndicateDisconnect(h.Conn(), TDI_DISCONNECT_RELEASE); break;
      case PeerAbort: h.tt.IndicateDisconnect(h.Conn(), TDI_DISCONNECT_ABORT); break;
      case Write: EXPECT_GT(h.pipe->Write(s.text, static_cast<USHORT>(strlen(s.text))), 0); break;
      case SendDone: h.tt.CompleteSend(h.Conn(), s.arg); break;
      case CancelRace: h.tt.cancelRacesCompletion = true; break;
      case Pump: h.Pump(); break;
    }
  }
  EXPECT_EQ(h.Events(), c.events);
  EXPECT_EQ(h.pipe->PipeStateValue(), c.finalState);
  EXPECT_EQ(h.pipe->InFlight(), h.tt.DisconnectsPending(h.Conn()) + h.tt.SendsPending(h.Conn()) +
                                    h.tt.ReceivesPending(h.Conn()));
}

INSTANTIATE_TEST_SUITE_P(Pipe, Orderings, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name;
  for (const char* p = info.param.name; *p; ++p) name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
});

struct Established : ::testing::Test {
  Harness h;
  void SetUp() override {
    h.pipe->connect({23, 0x7F000001});
    h.tt.CompleteConnect(h.Conn(), 0);
    h.Pump();
    ASSERT_EQ(h.pipe->PipeStateValue(), PIPE_ESTABLISHED);
  }
};

// Deliberate change: the arena hands out blocks rounded up to 8 bytes; only
// the bytes the caller gave are sent.
TEST_F(Established, SendsExactlyTheBytesGiven) {
  EXPECT_EQ(h.pipe->Write("12345", 5), 5);
  ASSERT_EQ(h.tt.SendsPending(h.Conn()), 1u);
  EXPECT_EQ(h.tt.SendData(h.Conn()), "12345");
}

TEST_F(Established, SmallWritesAreStagedBehindThreeSends) {
  std::string k(1024, 'k');
  for (int i = 0; i < 3; ++i) EXPECT_EQ(h.pipe->Write(k.data(), 1024), 1024);
  EXPECT_EQ(h.pipe->Write("small", 5), 5);  // staged
  EXPECT_EQ(h.tt.SendsPending(h.Conn()), 3u);
  EXPECT_EQ(h.pipe->Write(k.data(), 1024), 1024);  // behind the staged bytes
  EXPECT_EQ(h.tt.SendsPending(h.Conn()), 4u);
  EXPECT_EQ(h.tt.SendData(h.Conn(), 3), "small" + k.substr(0, 1019));
}

TEST_F(Established, TwelveSendsOutstandingAcceptNothing) {
  std::string k(1024, 'k');
  for (int i = 0; i < 12; ++i) ASSERT_EQ(h.pipe->Write(k.data(), 1024), 1024);
  EXPECT_EQ(h.pipe->Write(k.data(), 1024), 0);
  h.tt.CompleteSend(h.Conn());
  h.Pump();
  EXPECT_EQ(h.client.events.back(), "send");
  EXPECT_EQ(h.pipe->Write(k.data(), 1024), 1024);
}

TEST_F(Established, OverflowGoesThroughAReceiveRequest) {
  std::string big(20000, 'b');
  EXPECT_EQ(h.tt.IndicateReceive(h.Conn(), big), 16384u);
  h.Pump();  // the client drains the ring, then a receive fetches the rest
  ASSERT_EQ(h.tt.ReceivesPending(h.Conn()), 1u);
  h.tt.CompleteReceive(h.Conn(), std::string(2048, 'c'));
  h.Pump();
  EXPECT_EQ(h.client.events.back(), "recv:" + std::string(2048, 'c'));
}

// The connection ends between the pipe's own check and the endpoint's: the
// refused send still gives its arena block back and drops the count, so the
// pipe (pooled and reset) sends again.
TEST_F(Established, ASendRefusedByTheEndpointGivesItsBlockBack) {
  KIRQL irql = h.pipe->LockEndpoint();
  std::thread writer([&] { EXPECT_LT(h.pipe->Write("lost", 4), 0); });
  // The writer has passed the pipe's check and waits for the endpoint lock.
  ASSERT_TRUE(testsupport::WaitFor([&] { return h.pipe->SendsOutstanding() == 1; }));
  h.pipe->SetStateLocked(DNIKStreamSocket::CONN_DISCONNECTING);
  h.pipe->UnlockEndpoint(irql);
  writer.join();
  EXPECT_EQ(h.pipe->SendsOutstanding(), 0u);
  EXPECT_EQ(h.tt.SendsPending(h.Conn()), 0u);

  irql = h.pipe->LockEndpoint();
  h.pipe->SetStateLocked(DNIKStreamSocket::CONN_ACTIVE);
  h.pipe->UnlockEndpoint(irql);
  std::string block(65000, 'x');  // needs the whole arena
  EXPECT_EQ(h.pipe->Write(block.data(), static_cast<USHORT>(block.size())), 65000);
}

// A send the transport does not leave pending (done, failed or cancelled)
// completes exactly once, through the completion the transport ran, and its
// arena block comes back.
TEST_F(Established, ASendAnsweredAtOnceCompletesOnceAndGivesItsBlockBack) {
  struct Row {
    NTSTATUS status;
    int written;
  };
  const Row rows[] = {
      {STATUS_SUCCESS, 100},
      {STATUS_CANCELLED, static_cast<int>(STATUS_CANCELLED)},
      {STATUS_CONNECTION_RESET, static_cast<int>(STATUS_CONNECTION_RESET)},
      {STATUS_INSUFFICIENT_RESOURCES, 0},
  };
  std::string data(100, 'd');
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    h.pipe->sendCompletions.clear();
    h.tt.completeAtOnce = row.status;
    EXPECT_EQ(h.pipe->Write(data.data(), 100), row.written);
    h.tt.completeAtOnce = STATUS_PENDING;
    EXPECT_EQ(h.pipe->sendCompletions, std::vector<NTSTATUS>{row.status});
    EXPECT_EQ(h.pipe->SendsOutstanding(), 0u);
    EXPECT_TRUE(h.pipe->SendArenaIdle());
    EXPECT_EQ(h.tt.SendsPending(h.Conn()), 0u);
  }
  // A pending send still completes once, when the transport says so.
  h.pipe->sendCompletions.clear();
  EXPECT_EQ(h.pipe->Write(data.data(), 100), 100);
  EXPECT_FALSE(h.pipe->SendArenaIdle());
  h.tt.CompleteSend(h.Conn());
  EXPECT_EQ(h.pipe->sendCompletions.size(), 1u);
  EXPECT_TRUE(h.pipe->SendArenaIdle());
}

// A client that names its lock: its data events run on the transport's
// thread (here the test's, which stands in for it) after the callback that
// raised them, under the lock; when the lock is taken, and for connection
// events, they wait for the client's thread.
class NamedLock : public Established {
 protected:
  MutexHolder mutex = nullptr;

  void SetUp() override {
    Established::SetUp();
    CreateMutexObject(mutex);
    h.pipe->SetClientLock(&mutex);
    h.client.lock = &mutex;
  }
  void TearDown() override {
    delete h.pipe;
    h.pipe = nullptr;
    DestroyMutexObject(mutex);
  }
  bool TableIdle() { return h.table.NextDue() != 0; }
};

TEST_F(NamedLock, DataEventsRunOnTheTransportThreadUnderTheLock) {
  h.tt.IndicateReceive(h.Conn(), "abc");
  EXPECT_EQ(h.Events(), "opened:0 recv:abc");  // before the client's thread ran anything
  EXPECT_TRUE(TableIdle());
  EXPECT_EQ(KeReadStateMutex(mutex), 1);  // given back
  // The completion that makes room for a write the pipe took only in part
  // raises ReadyToSend there too; the next one, with nobody waiting, none.
  std::string big(60000, 'x');
  EXPECT_EQ(h.pipe->Write(big.data(), 60000), 60000);
  int part = h.pipe->Write(big.data(), 60000);
  EXPECT_GT(part, 0);
  EXPECT_LT(part, 60000);
  h.tt.CompleteSend(h.Conn());
  EXPECT_EQ(h.Events(), "opened:0 recv:abc send");
  h.tt.CompleteSend(h.Conn());
  EXPECT_EQ(h.Events(), "opened:0 recv:abc send");
  EXPECT_TRUE(TableIdle());
  EXPECT_EQ(h.pipe->InFlight(), 0u);  // the reference the delivery held is gone
  EXPECT_FALSE(h.client.unlockedEvent);
}

TEST_F(NamedLock, ATakenLockLeavesTheEventsToTheClientsThread) {
  std::atomic<bool> locked{false}, release{false};
  std::thread owner([&] {
    LockMutexObject(mutex);
    locked = true;
    while (!release) std::this_thread::yield();
    UnlockMutexObject(mutex);
  });
  ASSERT_TRUE(testsupport::WaitFor([&] { return locked.load(); }));
  h.tt.IndicateReceive(h.Conn(), "abc");
  EXPECT_EQ(h.Events(), "opened:0");
  EXPECT_FALSE(TableIdle());
  release = true;
  owner.join();
  h.Pump();
  EXPECT_EQ(h.Events(), "opened:0 recv:abc");
}

TEST_F(NamedLock, ConnectionEventsStayOnTheClientsThread) {
  h.tt.IndicateReceive(h.Conn(), "abc");
  h.tt.IndicateDisconnect(h.Conn(), TDI_DISCONNECT_RELEASE);
  h.tt.CompleteDisconnect(h.Conn());
  EXPECT_EQ(h.Events(), "opened:0 recv:abc");
  h.Pump();
  EXPECT_EQ(h.Events(), "opened:0 recv:abc closed:0");
}

// No pipe is freed with a request in flight: deleting it completes its
// requests into the living pipe first.
TEST(PipeLifetime, DeletedWithConnectOrAcceptPending) {
  {
    Harness h;
    h.pipe->connect({23, 0x7F000001});
    ASSERT_TRUE(h.tt.ConnectPending(h.Conn()));
    EXPECT_EQ(h.pipe->InFlight(), 1u);
  }
  {
    Harness h;
    h.Accept();
    ASSERT_TRUE(h.tt.AcceptPending(h.Conn()));
    EXPECT_EQ(h.pipe->InFlight(), 1u);
  }
}

}  // namespace
