#include "core/timer_table.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/global_heaps.h"
#include "platform/ke/clock.h"
#include "platform/ke/ob.h"
#include "tests/support/timer_thread.h"

namespace {

namespace clk = platform::clock;

struct DueCase {
  ULONG deadline;
  ULONG now;
  bool due;
  ULONG remaining;
};

TEST(TimerSlot, DueAndRemainingAreWrapSafe) {
  const DueCase cases[] = {
      {0xFFFFFFF0u, 0x00000010u, true, 0},      // set before the wrap, now after it
      {0x00000010u, 0xFFFFFFF0u, false, 0x1F},  // lies ahead after the wrap
      {100, 100, true, 0},                      // equal to now
      {150, 100, false, 50},
      {100, 150, true, 0},
      {0x80000064u, 100, false, 0x80000000u},  // exactly 2^31 ahead: not yet
      {0x80000065u, 100, true, 0},             // more than 2^31 ahead: passed before a wrap
      {100, 0x80000064u, true, 0},             // exactly 2^31 behind: due
      {100, 0x80000065u, false, 0x7FFFFFFEu},  // further behind: ahead after a wrap
      {TimerSlot::kFree - 1, TimerSlot::kFree - 1, true, 0},
  };
  for (const DueCase& c : cases) {
    TimerSlot slot;
    slot.deadline = c.deadline;
    EXPECT_EQ(slot.IsDue(c.now), c.due) << std::hex << c.deadline << " at " << c.now;
    EXPECT_EQ(slot.Remaining(c.now), c.remaining) << std::hex << c.deadline << " at " << c.now;
  }
  TimerSlot freeSlot;
  EXPECT_EQ(freeSlot.Remaining(5), 0u);
}

struct Recorder : TimerClient {
  explicit Recorder(TimerTable* t) : TimerClient(t) {}
  ULONG timeoutExpired(TimerSlot* handle, ULONG cookie) override {
    ++fires;
    lastHandle = handle;
    lastCookie = cookie;
    if (onFire) onFire(handle);
    return 0;
  }
  std::atomic<int> fires{0};
  TimerSlot* lastHandle = nullptr;
  ULONG lastCookie = 0;
  std::function<void(TimerSlot*)> onFire;
  TimerSlot* handle = nullptr;
};

TEST(TimerTable, ThirtyOneSlotsAndTheLastStaysFree) {
  clk::ManualScope manual;
  TimerTable table;
  Recorder client(&table);
  TimerSlot* handles[31] = {};
  for (auto& h : handles) table.SetTimer(&client, &h, 1000, 0);
  for (auto* h : handles) EXPECT_NE(h, nullptr);
  EXPECT_EQ(table.HighWater(), 31u);
  EXPECT_TRUE(table.Slots()[31].IsFree());

  TimerSlot* extra = nullptr;
  table.SetTimer(&client, &extra, 10, 0);
  EXPECT_EQ(extra, nullptr);
  // Re-arming a handle when the table is full leaves it null and still
  // cancels the timer it held.
  const TimerSlot* held = handles[30];
  table.SetTimer(&client, &handles[30], 10, 0);
  EXPECT_EQ(handles[30], nullptr);
  EXPECT_TRUE(held->IsFree());
  EXPECT_EQ(table.HighWater(), 30u);
  EXPECT_TRUE(table.Slots()[31].IsFree());

  table.SetTimer(nullptr, &extra, 10, 0);  // a null owner never gets a slot
  EXPECT_EQ(extra, nullptr);
  table.SetTimer(&client, nullptr, 10, 0);  // nothing
  for (auto& h : handles) table.CancelTimer(&h);
  EXPECT_EQ(table.HighWater(), 0u);
  EXPECT_EQ(table.NextDue(), 0xFFFFFFFFu);
}

TEST(TimerTable, HighWaterFollowsTheHighestSlotInUse) {
  clk::ManualScope manual;
  TimerTable table;
  Recorder client(&table);
  TimerSlot *a = nullptr, *b = nullptr, *c = nullptr;
  table.SetTimer(&client, &a, 10, 0);
  table.SetTimer(&client, &b, 20, 0);
  table.SetTimer(&client, &c, 30, 0);
  table.CancelTimer(&b);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(table.HighWater(), 3u);
  table.CancelTimer(&c);
  EXPECT_EQ(table.HighWater(), 1u);
  table.SetTimer(&client, &b, 5, 0);  // takes the lowest free slot
  EXPECT_EQ(b, &table.Slots()[1]);
  EXPECT_EQ(table.NextDue(), 5u);
}

TEST(TimerTable, ADeadlineThatWouldReadAsFreeIsArmedOneEarlier) {
  clk::ManualScope manual;
  TimerTable table;
  Recorder client(&table);
  ULONG now = GetTickMs();
  table.SetTimer(&client, &client.handle, 0xFFFFFFFFu - now, 7);
  ASSERT_NE(client.handle, nullptr);
  EXPECT_EQ(client.handle->deadline, 0xFFFFFFFEu);
  EXPECT_EQ(client.handle->cookie, 7u);
}

struct ManualTimers : ::testing::Test {
  clk::ManualScope manual;
  testsupport::TimerThread thread;
  // The thread computes its sleep from the clock it reads when woken: it is
  // back in its wait, with the new deadline, before a test moves time.
  void Arm(Recorder& client, TimerSlot** handle, ULONG ms, ULONG cookie = 0) {
    thread.Table()->SetTimer(&client, handle, ms, cookie);
    WakeTimerThread(&client);
    ASSERT_TRUE(clk::Settle());
  }
  static void Step(ULONGLONG ms) {
    clk::Advance(ms);
    ASSERT_TRUE(clk::Settle());
  }
};

TEST_F(ManualTimers, FiveMinuteTimerFiresOnTimeAndClearsItsHandle) {
  Recorder client(thread.Table());
  Arm(client, &client.handle, 5 * 60 * 1000, 42);
  TimerSlot* slot = client.handle;
  ASSERT_TRUE(clk::Settle());
  Step(5 * 60 * 1000 - 1);
  EXPECT_EQ(client.fires, 0);
  Step(1);
  EXPECT_EQ(client.fires, 1);
  EXPECT_EQ(client.lastHandle, slot);
  EXPECT_EQ(client.lastCookie, 42u);
  EXPECT_EQ(client.handle, nullptr);
  EXPECT_TRUE(slot->IsFree());
  Step(10 * 60 * 1000);
  EXPECT_EQ(client.fires, 1);  // one-shot
}

TEST_F(ManualTimers, CancelAfterFiringDoesNotHitTheNextOwnerOfTheSlot) {
  Recorder first(thread.Table()), second(thread.Table());
  Arm(first, &first.handle, 10);
  TimerSlot* slot = first.handle;
  ASSERT_TRUE(clk::Settle());  // the thread waits for the deadline before time moves
  Step(10);
  ASSERT_EQ(first.fires, 1);
  Arm(second, &second.handle, 10);
  EXPECT_EQ(second.handle, slot);  // the same slot, now another client's
  thread.Table()->CancelTimer(&first.handle);
  Step(10);
  EXPECT_EQ(second.fires, 1);
}

TEST_F(ManualTimers, TimerReArmedFromItsOwnCallbackKeepsFiring) {
  Recorder client(thread.Table());
  client.onFire = [&](TimerSlot* fired) {
    EXPECT_EQ(fired, client.handle);
    if (client.fires < 3) thread.Table()->SetTimer(&client, &client.handle, 10, 0);
  };
  Arm(client, &client.handle, 10);
  clk::Run(35);
  EXPECT_EQ(client.fires, 3);
  EXPECT_EQ(client.handle, nullptr);
  EXPECT_EQ(thread.Table()->HighWater(), 0u);
  clk::Run(50);
  EXPECT_EQ(client.fires, 3);
}

TEST_F(ManualTimers, CancelWhileTheCallbackRunsLeavesTheSlotToTheCallback) {
  KEVENT entered, release;
  KeInitializeEvent(&entered, NotificationEvent, FALSE);
  KeInitializeEvent(&release, NotificationEvent, FALSE);
  Recorder client(thread.Table());
  client.onFire = [&](TimerSlot*) {
    KeSetEvent(&entered, 0, FALSE);
    KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, nullptr);
  };
  Arm(client, &client.handle, 20);
  TimerSlot* slot = client.handle;
  ASSERT_TRUE(clk::Settle());
  clk::Advance(20);
  KeWaitForSingleObject(&entered, Executive, KernelMode, FALSE, nullptr);
  thread.Table()->CancelTimer(&client.handle);
  EXPECT_EQ(client.handle, nullptr);
  EXPECT_FALSE(slot->IsFree());  // still in its callback
  // Arming meanwhile must not take the running slot.
  Recorder other(thread.Table());
  thread.Table()->SetTimer(&other, &other.handle, 1000, 0);
  EXPECT_NE(other.handle, slot);
  KeSetEvent(&release, 0, FALSE);
  ASSERT_TRUE(clk::Settle());
  EXPECT_TRUE(slot->IsFree());
  EXPECT_EQ(client.fires, 1);
  thread.Table()->CancelTimer(&other.handle);
}

// The thread's wake-ups are left out while its callbacks run (it looks at
// the slots afterwards): a timer armed then, from its own thread or another,
// still fires on time.
TEST_F(ManualTimers, TimersArmedWhileTheCallbacksRunFireOnTime) {
  KEVENT entered, release;
  KeInitializeEvent(&entered, NotificationEvent, FALSE);
  KeInitializeEvent(&release, NotificationEvent, FALSE);
  Recorder blocking(thread.Table()), own(thread.Table()), other(thread.Table());
  blocking.onFire = [&](TimerSlot*) {
    thread.Table()->SetTimer(&own, &own.handle, 20, 0);
    WakeTimerThread(&own);
    KeSetEvent(&entered, 0, FALSE);
    KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, nullptr);
  };
  Arm(blocking, &blocking.handle, 5);
  clk::Advance(5);
  KeWaitForSingleObject(&entered, Executive, KernelMode, FALSE, nullptr);
  thread.Table()->SetTimer(&other, &other.handle, 10, 0);
  WakeTimerThread(&other);
  KeSetEvent(&release, 0, FALSE);
  ASSERT_TRUE(clk::Settle());
  Step(9);
  EXPECT_EQ(other.fires, 0);
  Step(1);
  EXPECT_EQ(other.fires, 1);
  EXPECT_EQ(own.fires, 0);
  Step(10);
  EXPECT_EQ(own.fires, 1);
}

TEST_F(ManualTimers, TimersFireInDeadlineOrderAcrossClients) {
  Recorder a(thread.Table()), b(thread.Table());
  std::vector<char> order;
  a.onFire = [&](TimerSlot*) { order.push_back('a'); };
  b.onFire = [&](TimerSlot*) { order.push_back('b'); };
  Arm(a, &a.handle, 300);
  Arm(b, &b.handle, 100);
  clk::Run(400, 50);
  EXPECT_EQ(order, (std::vector<char>{'b', 'a'}));
}

// The table's own thread doing one pass, for the waits of FireDue and Wait.
struct OnePass {
  std::function<void()> body;
  std::atomic<bool> done{false};
  static void Run(PVOID p) {
    auto* self = static_cast<OnePass*>(p);
    self->body();
    self->done = true;
    PsTerminateSystemThread(STATUS_SUCCESS);
  }
  void Start() {
    HANDLE h;
    ASSERT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Run, this), STATUS_SUCCESS);
    ZwClose(h);
  }
};

TEST(TimerTableWaits, FireDueWithNothingDueWaitsOneMillisecond) {
  clk::ManualScope manual;
  TimerTable table;
  ULONG fired = 99;
  OnePass pass{[&] { fired = table.FireDue(); }};
  pass.Start();
  ASSERT_TRUE(clk::Settle());
  EXPECT_FALSE(pass.done);
  clk::Advance(1);
  ASSERT_TRUE(clk::Settle());
  EXPECT_TRUE(pass.done);
  EXPECT_EQ(fired, 0u);
}

TEST(TimerTableWaits, WaitWithNothingArmedSleepsUntilWoken) {
  clk::ManualScope manual;
  TimerTable table;
  TimerClient client(&table);
  ULONG next = 0;
  OnePass pass{[&] { next = table.Wait(); }};
  pass.Start();
  clk::Advance(24ull * 3600 * 1000);
  ASSERT_TRUE(clk::Settle());
  EXPECT_FALSE(pass.done);
  WakeTimerThread(&client);
  ASSERT_TRUE(clk::Settle());
  EXPECT_TRUE(pass.done);
  EXPECT_EQ(next, 0xFFFFFFFFu);
}

// The loop's pass: fires what is due, never waits, and counts the next sleep
// from the clock as it reads once the callbacks are done (a slow callback
// shortens it).
TEST(TimerTableWaits, FireDueAndNextFiresWhatIsDueAndCountsTheSleepFromAfterItsCallbacks) {
  clk::ManualScope manual;
  TimerTable table;
  Recorder slow(&table), later(&table);
  slow.onFire = [](TimerSlot*) { clk::Advance(15); };
  EXPECT_EQ(table.FireDueAndNext(), 0xFFFFFFFFu);  // nothing armed, no wait
  table.SetTimer(&slow, &slow.handle, 10, 0);
  table.SetTimer(&later, &later.handle, 30, 0);
  EXPECT_EQ(table.FireDueAndNext(), 10u);  // nothing due, no wait
  clk::Advance(10);
  EXPECT_EQ(table.FireDueAndNext(), 5u);
  EXPECT_EQ(slow.fires, 1);
  EXPECT_EQ(later.fires, 0);
  clk::Advance(5);
  EXPECT_EQ(table.FireDueAndNext(), 0xFFFFFFFFu);
  EXPECT_EQ(later.fires, 1);
}

TEST(TimerClient, OwnedTableComesFromTheTimerHeapAndGoesWithTheClient) {
  ULONG regions = timerHeap->RegionCount();
  {
    TimerClient client(NewTimerTable(), true);
    ASSERT_NE(client.timerTable, nullptr);
    EXPECT_EQ(timerHeap->RegionCount(), regions + 1);
  }
  EXPECT_EQ(timerHeap->RegionCount(), regions);
}

}  // namespace
