// Pooled pipes that carried accepted connections: the minute they linger on
// the closing list, the listener's count, a listener pipe handed back, and
// the pool's end.
#include "net/tcp_listener.h"
#include "net/tdi_socket_pool.h"
#include "platform/ke/clock.h"
#include "tests/net/net_fixture.h"

namespace {

using namespace nettest;
using namespace testsupport;

struct PipeOwner : TCPListenerOwner {
  KStreamSocketPipe* pipe = nullptr;
  struct Taker : StreamSocket {
    PipeOwner* owner;
    explicit Taker(PipeOwner* o) : StreamSocket(nullptr, nullptr), owner(o) {}
    int AcceptFrom(TCPListener* listener, const SocketAddress*, const SocketAddress* remote, void** out) override {
      KStreamSocketPipe* p = owner->pipe;
      owner->pipe = nullptr;  // one connection per pipe
      if (!p) return STATUS_CONNECTION_ACTIVE;
      return p->acceptConnectionFrom(listener->ListenSocket(), *remote, reinterpret_cast<DNIKStreamSocket**>(out));
    }
  } taker{this};
  StreamSocket* IncomingConnection(TCPListener*, const SocketAddress*, const SocketAddress*) override {
    return &taker;
  }
};

struct PoolListener : ::testing::Test {
  platform::clock::ManualScope manual;
  TimerThread thread;
  Recorder rec;
  PipeOwner owner;
  TDISocketPool* pool = new TDISocketPool;
  TCPListener* listener = tcpListenerFactory->create(&owner);
  USHORT port = 0;

  void SetUp() override {
    int listening = 1;
    port = testsupport::BindToFreePort([&](USHORT p) {
      listening = listener->Listen(p);
      return listening != SOCKERR_PORT_IN_USE;
    });
    ASSERT_EQ(listening, 0);
  }
  void TearDown() override {
    delete pool;
    delete listener;
  }
  // An accepted connection whose peer has closed again, on the closing list.
  KStreamSocketPipe* AcceptAndClose(int round) {
    KStreamSocketPipe* pipe = pool->Acquire(&rec, thread.Table(), nullptr);
    EXPECT_TRUE(pipe->bind(listener->ListenSocket()));
    owner.pipe = pipe;
    int peer = ConnectLoopback(port);
    EXPECT_TRUE(WaitFor([&] { return rec.Get(&Recorder::opened) == round; }));
    close(peer);
    EXPECT_TRUE(WaitFor([&] { return rec.Get(&Recorder::closed) == round; }));
    thread.Run([&] { pool->AddClosing(pipe); });
    return pipe;
  }
};

TEST_F(PoolListener, AcceptedPipeLingersAMinuteThenReleasesItsListener) {
  AcceptAndClose(1);
  EXPECT_EQ(listener->AcceptedCount(), 1);
  pool->Sweep(false);
  EXPECT_EQ(pool->ClosingCount(), 1u);  // closed, but not yet a minute old
  platform::clock::Run(50000, 1000);
  EXPECT_EQ(listener->AcceptedCount(), 1);
  platform::clock::Run(45000, 1000);  // the tick after 60 s releases it
  EXPECT_EQ(pool->ClosingCount(), 0u);
  EXPECT_EQ(pool->IdleCount(), 1u);
  EXPECT_EQ(listener->AcceptedCount(), 0);

  // Back in use, the pipe is on its own address again.
  KStreamSocketPipe* again = pool->Acquire(&rec, thread.Table(), nullptr);
  EXPECT_FALSE(again->Borrowing());
  pool->Release(&rec, again);
}

// Deliberate change: a listener pipe handed straight back leaves the listen
// address before it goes idle.
TEST_F(PoolListener, ListenerPipeHandedBackIsUnbound) {
  KStreamSocketPipe* pipe = pool->Acquire(&rec, thread.Table(), nullptr);
  ASSERT_TRUE(pipe->bind(listener->ListenSocket()));
  EXPECT_TRUE(pipe->Borrowing());
  pool->Release(&rec, pipe);
  EXPECT_EQ(pool->IdleCount(), 1u);
  EXPECT_FALSE(pipe->Borrowing());
}

// Deliberate change: the pool's end releases recently accepted pipes too.
TEST_F(PoolListener, PoolEndReleasesRecentlyAcceptedPipes) {
  AcceptAndClose(1);
  EXPECT_EQ(listener->AcceptedCount(), 1);
  delete pool;
  pool = nullptr;
  EXPECT_EQ(listener->AcceptedCount(), 0);
}

}  // namespace
