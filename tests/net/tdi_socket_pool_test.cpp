// The idle-pipe pool on the manual clock: reuse in release order, expiry
// after TDISocketExpiration, closing pipes, the clock's wrap, and a pooled
// pipe reused for a second real connection.
#include "net/tdi_socket_pool.h"

#include "core/tick.h"
#include "platform/ke/clock.h"
#include "tests/net/net_fixture.h"

namespace {

using namespace nettest;
using namespace testsupport;
using platform::clock::ManualScope;

struct PoolTest : ::testing::Test {
  ManualScope manual;
  TimerThread thread;
  Recorder rec;
  TDISocketPool* pool = nullptr;
  void SetUp() override { pool = new TDISocketPool; }
  void TearDown() override { delete pool; }
  // Moves the manual clock, letting the pool thread run its ticks.
  void Advance(ULONGLONG ms) { platform::clock::Run(ms, 1000); }
};

TEST_F(PoolTest, IdlePipesAreReusedOldestFirstAndExpire) {
  KStreamSocketPipe* a = pool->Acquire(&rec, thread.Table(), nullptr);
  KStreamSocketPipe* b = pool->Acquire(&rec, thread.Table(), nullptr);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a, b);
  EXPECT_EQ(pool->InUseCount(), 2u);
  pool->Release(&rec, a);
  pool->Release(&rec, b);
  EXPECT_EQ(pool->IdleCount(), 2u);
  EXPECT_EQ(a->Client(), nullptr);
  KStreamSocketPipe* again = pool->Acquire(&rec, thread.Table(), nullptr);
  EXPECT_EQ(again, a);
  EXPECT_EQ(again->Client(), &rec);
  EXPECT_EQ(again->PipeStateValue(), PIPE_IDLE);
  pool->Release(&rec, again);

  // Released at about 0 ms: the default expiration is 300000 ms and the tick
  // runs at 1000 ms and every 30000 ms after it.
  Advance(295000);
  EXPECT_EQ(pool->IdleCount(), 2u);
  Advance(40000);
  EXPECT_EQ(pool->IdleCount(), 0u);
}

TEST_F(PoolTest, UnknownAndBoundPipesAreDeletedOnRelease) {
  KStreamSocketPipe* bound = nullptr;
  BindToFreePort([&](USHORT port) {
    TA_IP_ADDRESS local;
    TdiInitIpAddress(&local, port, 0);
    bound = pool->Acquire(&rec, thread.Table(), &local);
    if (bound == nullptr || bound->HasEndpoint()) return true;
    pool->Release(&rec, bound);  // the port was taken meanwhile
    bound = nullptr;
    return false;
  });
  ASSERT_TRUE(bound && bound->HasEndpoint());
  EXPECT_EQ(pool->InUseCount(), 0u);
  pool->Release(&rec, bound);  // not the pool's: deleted
  EXPECT_EQ(pool->IdleCount(), 0u);
}

TEST_F(PoolTest, APooledPipeCarriesASecondConnection) {
  LoopbackListener server;
  KStreamSocketPipe* pipe = pool->Acquire(&rec, thread.Table(), nullptr);
  for (int round = 1; round <= 2; ++round) {
    thread.Run([&] { EXPECT_EQ(pipe->connect({server.port, INADDR_LOOPBACK}), STATUS_PENDING); });
    ASSERT_TRUE(WaitFor([&] { return rec.Get(&Recorder::opened) == round; }));
    ASSERT_EQ(rec.Get(&Recorder::openStatus), 0);
    int peer = server.Accept();
    thread.Run([&] {
      EXPECT_EQ(pipe->Write("ping", 4), 4);
      pipe->disconnect(false);
      pool->AddClosing(pipe);
    });
    EXPECT_EQ(ReadExactly(peer, 4), "ping");
    close(peer);
    ASSERT_TRUE(WaitFor([&] {
      pool->Sweep(false);
      return pool->IdleCount() == 1;
    }));
    EXPECT_EQ(pool->ClosingCount(), 0u);
    KStreamSocketPipe* next = pool->Acquire(&rec, thread.Table(), nullptr);
    ASSERT_EQ(next, pipe);  // the same pipe again
  }
  pool->Release(&rec, pipe);
}

// Deliberate change: the 900 s limit of a closing pipe holds across the
// clock's wrap.
TEST_F(PoolTest, StuckClosingPipeIsForcedClosedAcrossTheClockWrap) {
  LoopbackListener server;
  KStreamSocketPipe* pipe = pool->Acquire(&rec, thread.Table(), nullptr);
  thread.Run([&] { pipe->connect({server.port, INADDR_LOOPBACK}); });
  ASSERT_TRUE(WaitFor([&] { return rec.Get(&Recorder::opened) == 1; }));
  int peer = server.Accept();
  // Just before the 32-bit millisecond count wraps.
  ULONG now = GetTickMs();
  platform::clock::Advance(0xFFFFFFFFull - 100000 - now);
  platform::clock::Settle();
  thread.Run([&] { pool->AddClosing(pipe); });  // still connected: never closes by itself
  Advance(600000);
  EXPECT_LT(GetTickMs(), 1000000u);  // wrapped
  EXPECT_EQ(pool->ClosingCount(), 1u);
  Advance(400000);
  EXPECT_EQ(pool->ClosingCount(), 0u);  // forced closed, then released (deleted: not idle)
  EXPECT_EQ(pool->InUseCount(), 0u);
  close(peer);
}

}  // namespace
