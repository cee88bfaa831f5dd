// The context switch queue, driven by firing its tables on the test thread.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "core/context_switch_queue.h"
#include "tests/support/wait.h"

namespace {

// Counts runs, so that a test can tell which run delivered a call.
struct CountingQueue : ContextSwitchQueue {
  using ContextSwitchQueue::ContextSwitchQueue;
  int runs = 0;
  ULONG timeoutExpired(TimerSlot* handle, ULONG cookie) override {
    ++runs;
    return ContextSwitchQueue::timeoutExpired(handle, cookie);
  }
};

struct Target : ContextSwitchTarget {
  std::vector<int> calls;
  std::vector<int> runs;
  CountingQueue* counter = nullptr;
  int stopAt = -1;
  ContextSwitchQueue* requeue = nullptr;
  TimerTable* moveTo = nullptr;
  int ContextSwitch(int value) override {
    calls.push_back(value);
    if (counter) runs.push_back(counter->runs);
    if (requeue && value == 1) requeue->Schedule(this, 100);
    if (moveTo && value == stopAt) requeue->SetTimerTable(moveTo);
    return value == stopAt ? 1 : 0;
  }
};

void FireAll(TimerTable& t) {
  while (t.NextDue() == 0) t.FireDue();
}

TEST(ContextSwitchQueue, RunsInOrderAndLaterCallsInTheNextRun) {
  TimerTable table;
  CountingQueue q(4, &table);
  Target t;
  t.requeue = &q;
  t.counter = &q;
  EXPECT_TRUE(q.Schedule(&t, 1));
  EXPECT_TRUE(q.Schedule(&t, 2));
  FireAll(table);
  EXPECT_EQ(t.calls, (std::vector<int>{1, 2, 100}));
  EXPECT_EQ(t.runs, (std::vector<int>{1, 1, 2}));  // 100 was queued during the first run
}

TEST(ContextSwitchQueue, FullQueueRefuses) {
  TimerTable table;
  ContextSwitchQueue q(2, &table);
  Target t;
  EXPECT_TRUE(q.Schedule(&t, 1));
  EXPECT_TRUE(q.Schedule(&t, 2));
  EXPECT_FALSE(q.Schedule(&t, 3));
  FireAll(table);
  EXPECT_EQ(t.calls.size(), 2u);
}

// Deliberate change: calls left behind by a stopped run are delivered
// without waiting for another Schedule.
TEST(ContextSwitchQueue, StoppedRunLeavesNothingBehind) {
  TimerTable table;
  CountingQueue q(4, &table);
  Target t;
  t.counter = &q;
  t.stopAt = 1;
  q.Schedule(&t, 1);
  q.Schedule(&t, 2);
  FireAll(table);
  EXPECT_EQ(t.calls, (std::vector<int>{1, 2}));
  EXPECT_EQ(t.runs, (std::vector<int>{1, 2}));
}

TEST(ContextSwitchQueue, TableSwitchMovesThePendingRun) {
  TimerTable a, b;
  ContextSwitchQueue q(4, &a);
  Target t;
  q.Schedule(&t, 1);
  q.SetTimerTable(&b);
  EXPECT_EQ(a.NextDue(), 0xFFFFFFFFu);  // cancelled on the old table
  FireAll(b);
  EXPECT_EQ(t.calls, (std::vector<int>{1}));

  // A target that moves its queue and stops: the rest runs on the new table.
  t.calls.clear();
  t.stopAt = 5;
  t.requeue = &q;
  t.moveTo = &a;
  q.Schedule(&t, 5);
  q.Schedule(&t, 6);
  FireAll(b);
  EXPECT_EQ(t.calls, (std::vector<int>{5}));
  FireAll(a);
  EXPECT_EQ(t.calls, (std::vector<int>{5, 6}));
}

struct Idle : TimerClient {};

TEST(ContextSwitchQueue, FullTimerTableIsRetried) {
  TimerTable table;
  Idle idle[31];
  TimerSlot* handles[31] = {};
  for (int i = 0; i < 31; ++i) table.SetTimer(&idle[i], &handles[i], 100000, 0);
  ContextSwitchQueue q(4, &table);
  Target t;
  EXPECT_TRUE(q.Schedule(&t, 7));
  table.CancelTimer(&handles[0]);  // a slot frees up; no further Schedule comes
  testsupport::WaitFor([&] {
    if (t.calls.empty() && table.NextDue() == 0) table.FireDue();
    return !t.calls.empty();
  });
  EXPECT_EQ(t.calls, (std::vector<int>{7}));
  for (auto*& h : handles) table.CancelTimer(&h);
}

TEST(ContextSwitchQueue, ClearDropsQueuedCalls) {
  TimerTable table;
  ContextSwitchQueue q(4, &table);
  Target t;
  q.Schedule(&t, 1);
  q.Clear();
  table.FireDue();
  EXPECT_TRUE(t.calls.empty());
  EXPECT_TRUE(q.Schedule(&t, 2));
  FireAll(table);
  EXPECT_EQ(t.calls, (std::vector<int>{2}));
}

}  // namespace
