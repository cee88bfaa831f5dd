// The request queue: every order of start, cancel and completion ends with
// exactly one completion per request (a second one stops the process) and
// no request left on the list.
#include <gtest/gtest.h>

#include <vector>

#include "core/device_timer.h"
#include "core/irp_queue.h"
#include "platform/ke/clock.h"

namespace {

class RecordingQueue : public IrpQueue {
 public:
  explicit RecordingQueue(bool startAtDispatch = false) : IrpQueue(startAtDispatch, true, nullptr) {}
  int StartIo(PIRP irp) override {
    started.push_back(irp);
    startIrql.push_back(KeGetCurrentIrql());
    if (onStart) onStart(irp);
    return 0;
  }
  std::vector<PIRP> started;
  std::vector<KIRQL> startIrql;
  void (*onStart)(PIRP) = nullptr;
};

struct Irps {
  std::vector<PIRP> all;
  PIRP Make(PFILE_OBJECT file = nullptr) {
    PIRP irp = IoAllocateIrp(1, FALSE);
    irp->IoStatus.Status = STATUS_PENDING;
    IoGetCurrentIrpStackLocation(irp)->FileObject = file;
    all.push_back(irp);
    return irp;
  }
  ~Irps() {
    for (PIRP irp : all) IoFreeIrp(irp);
  }
};

void Finish(IrpQueue& q, PIRP irp) {
  irp->IoStatus.Status = STATUS_SUCCESS;
  KIRQL old;
  q.Lock();
  q.SetCurrentIrp(nullptr);
  q.Unlock();
  (void)old;
  q.NextIrp(irp, IO_NO_INCREMENT);
}

TEST(IrpQueue, StartsInOrderAndIdlesWhenEmpty) {
  RecordingQueue q;
  Irps irps;
  PIRP a = irps.Make(), b = irps.Make();
  EXPECT_EQ(q.QueueIrp(a), STATUS_PENDING);
  ASSERT_EQ(q.started.size(), 1u) << "an idle queue starts before QueueIrp returns";
  EXPECT_EQ(q.QueueIrp(b), STATUS_PENDING);
  EXPECT_EQ(q.started.size(), 1u);
  Finish(q, a);
  EXPECT_EQ(a->IoStatus.Status, STATUS_SUCCESS);
  ASSERT_EQ(q.started.size(), 2u);
  EXPECT_EQ(q.started[1], b);
  Finish(q, b);
  EXPECT_FALSE(q.Busy());
  EXPECT_FALSE(q.HasWaiting());
}

enum class Order { CancelBeforeQueueingIdle, CancelBeforeQueueingBusy, CancelWaiting, CancelCurrent,
                   CancelAfterCompletion, CancelWaitingWhileBusyWithoutCurrent };

struct CancelCase {
  Order order;
  NTSTATUS aStatus, bStatus;  // final statuses of the first and second request
  size_t starts;
};

class IrpQueueCancel : public ::testing::TestWithParam<CancelCase> {};

TEST_P(IrpQueueCancel, ExactlyOneCompletionAndNothingLeftListed) {
  const CancelCase& c = GetParam();
  RecordingQueue q;
  Irps irps;
  PIRP a = irps.Make(), b = irps.Make();
  switch (c.order) {
    case Order::CancelBeforeQueueingIdle:
      IoCancelIrp(a);
      q.QueueIrp(a);  // completed cancelled at once
      q.QueueIrp(b);
      Finish(q, b);
      break;
    case Order::CancelBeforeQueueingBusy:
      q.QueueIrp(a);
      IoCancelIrp(b);
      q.QueueIrp(b);
      Finish(q, a);
      break;
    case Order::CancelWaiting:
      q.QueueIrp(a);
      q.QueueIrp(b);
      EXPECT_TRUE(IoCancelIrp(b));
      Finish(q, a);
      break;
    case Order::CancelCurrent:
      q.QueueIrp(a);
      q.QueueIrp(b);
      EXPECT_FALSE(IoCancelIrp(a)) << "the current request carries no cancel routine";
      Finish(q, a);
      Finish(q, b);
      break;
    case Order::CancelAfterCompletion:
      q.QueueIrp(a);
      Finish(q, a);
      EXPECT_FALSE(IoCancelIrp(a));
      q.QueueIrp(b);
      Finish(q, b);
      break;
    case Order::CancelWaitingWhileBusyWithoutCurrent:
      q.QueueIrp(a);
      q.QueueIrp(b);
      // The owner has taken the current request for completion.
      q.Lock();
      q.SetCurrentIrp(nullptr);
      q.Unlock();
      EXPECT_TRUE(IoCancelIrp(b));
      a->IoStatus.Status = STATUS_SUCCESS;
      q.NextIrp(a, IO_NO_INCREMENT);
      break;
  }
  EXPECT_EQ(a->IoStatus.Status, c.aStatus);
  EXPECT_EQ(b->IoStatus.Status, c.bStatus);
  EXPECT_EQ(q.started.size(), c.starts);
  EXPECT_FALSE(q.HasWaiting());
  EXPECT_FALSE(q.Busy());
  EXPECT_EQ(q.CurrentIrp(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, IrpQueueCancel,
    ::testing::Values(CancelCase{Order::CancelBeforeQueueingIdle, STATUS_CANCELLED, STATUS_SUCCESS, 1},
                      CancelCase{Order::CancelBeforeQueueingBusy, STATUS_SUCCESS, STATUS_CANCELLED, 1},
                      CancelCase{Order::CancelWaiting, STATUS_SUCCESS, STATUS_CANCELLED, 1},
                      CancelCase{Order::CancelCurrent, STATUS_SUCCESS, STATUS_SUCCESS, 2},
                      CancelCase{Order::CancelAfterCompletion, STATUS_SUCCESS, STATUS_SUCCESS, 2},
                      CancelCase{Order::CancelWaitingWhileBusyWithoutCurrent, STATUS_SUCCESS, STATUS_CANCELLED, 1}));

TEST(IrpQueue, CleanUpCancelsOnlyThatFilesWaitingRequests) {
  RecordingQueue q;
  Irps irps;
  FILE_OBJECT f1{}, f2{};
  PIRP cur = irps.Make(&f1), w1 = irps.Make(&f1), w2 = irps.Make(&f2), w3 = irps.Make(&f1);
  for (PIRP irp : {cur, w1, w2, w3}) q.QueueIrp(irp);
  q.CleanUp(&f1);
  EXPECT_EQ(w1->IoStatus.Status, STATUS_CANCELLED);
  EXPECT_EQ(w3->IoStatus.Status, STATUS_CANCELLED);
  EXPECT_EQ(w2->IoStatus.Status, STATUS_PENDING);
  EXPECT_EQ(cur->IoStatus.Status, STATUS_PENDING) << "the current request is left to its owner";
  q.CleanUp(nullptr);
  EXPECT_EQ(w2->IoStatus.Status, STATUS_CANCELLED);
  Finish(q, cur);
  EXPECT_FALSE(q.Busy());
}

TEST(IrpQueue, StartAtDispatchOrThroughAWorkItem) {
  Irps irps;
  RecordingQueue atDispatch(true);
  atDispatch.QueueIrp(irps.Make());
  ASSERT_EQ(atDispatch.startIrql.size(), 1u);
  EXPECT_EQ(atDispatch.startIrql[0], DISPATCH_LEVEL);
  Finish(atDispatch, atDispatch.CurrentIrp());

  RecordingQueue passive(false);
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  passive.QueueIrp(irps.Make());
  KeLowerIrql(old);
  ASSERT_TRUE(platform::clock::Settle());
  ASSERT_EQ(passive.startIrql.size(), 1u);
  EXPECT_EQ(passive.startIrql[0], PASSIVE_LEVEL);
  Finish(passive, passive.CurrentIrp());
}

// The request a start work item was queued for ended before the item ran:
// the item starts nothing.
TEST(IrpQueue, AStartWorkItemAfterTheRequestEndedStartsNothing) {
  Irps irps;
  RecordingQueue q(false);
  PIRP a = irps.Make();
  q.Lock();
  q.SetCurrentIrp(a);
  q.Unlock();
  Finish(q, a);
  q.StartCurrent();  // what the work item runs
  EXPECT_TRUE(q.started.empty());
}

TEST(IrpQueue, ExclusiveQueueRefusesWhileBusy) {
  RecordingQueue q;
  q.SetExclusive(true);
  Irps irps;
  PIRP a = irps.Make(), b = irps.Make();
  q.QueueIrp(a);
  EXPECT_EQ(q.QueueIrp(b), STATUS_ACCESS_DENIED);
  Finish(q, a);
}

TEST(DeviceTimer, FiresOnceAfterItsTimeAndNotWhenCancelled) {
  platform::clock::ManualScope manual;
  int fired = 0;
  {
    DeviceTimer t([](PVOID owner) { ++*static_cast<int*>(owner); }, &fired);
    t.Set(30000);
    platform::clock::Advance(29999);
    ASSERT_TRUE(platform::clock::Settle());
    EXPECT_EQ(fired, 0);
    platform::clock::Advance(1);
    ASSERT_TRUE(platform::clock::Settle());
    EXPECT_EQ(fired, 1);
    t.Set(10);
    EXPECT_TRUE(t.Cancel());
    platform::clock::Advance(20);
    ASSERT_TRUE(platform::clock::Settle());
    EXPECT_EQ(fired, 1);
    t.Set(10);
  }  // destroyed while set: never fires
  platform::clock::Advance(20);
  ASSERT_TRUE(platform::clock::Settle());
  EXPECT_EQ(fired, 1);
}

}  // namespace
