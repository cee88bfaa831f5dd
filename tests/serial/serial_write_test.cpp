// The transmit engine on the manual clock: a write completes when the
// redirector has taken all its bytes, its total time-out, immediate
// characters ahead of the write, cancellation, and ports without a session.
#include "tests/serial/serial_test_support.h"

namespace serialtest {
namespace {

class WriteTest : public PortFixture {
 protected:
  void SetUp() override {
    PortFixture::SetUp();
    OpenApp();
  }
  void Stall(LONG budget = 0) { redirector_->acceptLimit = budget; }
  void Drain() {
    redirector_->Accept(TestRedirector::kUnlimited);
    clk::Settle();
  }
};

TEST_F(WriteTest, AWriteCompletesWhenTheRedirectorHasTakenAllItsBytes) {
  Stall(10);
  auto w = app_.Write(std::string(25, 'w'));
  EXPECT_TRUE(Pending(w));
  EXPECT_EQ(redirector_->FromPort().size(), 10u);
  EXPECT_EQ(app_.Get<SERIAL_STATUS>(IOCTL_SERIAL_GET_COMMSTATUS).AmountInOutQueue, 15u);
  Drain();
  ASSERT_TRUE(Wait(w));
  EXPECT_EQ(w->status, STATUS_SUCCESS);
  EXPECT_EQ(w->information, 25u);
  EXPECT_EQ(redirector_->FromPort(), std::string(25, 'w'));
  EXPECT_EQ(app_.Get<SERIALPERF_STATS>(IOCTL_SERIAL_GET_STATS).TransmittedCount, 25u);
}

TEST_F(WriteTest, RoomThatComesWhileAPassRunsIsNotLost) {
  // The network drains while the pump's pass is in the redirector: the
  // redirector's notification finds the pump busy, and the pass that took
  // nothing must run once more instead of leaving the write stalled.
  Stall(0);
  redirector_->onRefuse = [&] {
    redirector_->onRefuse = nullptr;
    redirector_->acceptLimit = TestRedirector::kUnlimited;
    redirector_->channel_->NotifySink(TRANSMIT_READY_WORKER);
  };
  auto w = app_.Write("room");
  ASSERT_TRUE(Wait(w));
  EXPECT_EQ(w->status, STATUS_SUCCESS);
  EXPECT_EQ(redirector_->FromPort(), "room");
}

TEST_F(WriteTest, TheTotalTimeOutIsTheMultiplierPerByteAndTheConstant) {
  ASSERT_EQ(app_.Timeouts(0, 0, 0, 2, 100), STATUS_SUCCESS);
  Stall(10);
  auto w = app_.Write(std::string(50, 'x'));  // 50 x 2 + 100 = 200 ms
  clk::Run(199, 1);
  EXPECT_TRUE(Pending(w));
  clk::Run(2, 1);
  ASSERT_TRUE(Wait(w));
  EXPECT_EQ(w->status, STATUS_TIMEOUT);
  EXPECT_EQ(w->information, 10u);
  // The next write is not cut short by the old timer.
  Drain();
  auto next = app_.Write("fine");
  clk::Run(300, 10);
  ASSERT_TRUE(Wait(next));
  EXPECT_EQ(next->status, STATUS_SUCCESS);
}

TEST_F(WriteTest, ImmediateCharactersGoAheadOfTheWritesNextBytes) {
  Stall(5);
  auto w = app_.Write("abcdefghij");
  EXPECT_TRUE(Pending(w));
  EXPECT_EQ(app_.Set(IOCTL_SERIAL_IMMEDIATE_CHAR, UCHAR{'!'}), STATUS_SUCCESS);
  Drain();
  ASSERT_TRUE(Wait(w));
  EXPECT_EQ(redirector_->FromPort(), "abcde!fghij");
}

TEST_F(WriteTest, ACancelledWriteReportsTheBytesAlreadyTaken) {
  Stall(4);
  auto w = app_.Write("0123456789");
  auto queued = app_.Write("later");
  EXPECT_TRUE(Pending(w));
  app_.CancelAll();
  ASSERT_TRUE(Wait(w));
  ASSERT_TRUE(Wait(queued));
  EXPECT_EQ(w->status, STATUS_CANCELLED);
  EXPECT_EQ(w->information, 4u);
  EXPECT_EQ(queued->status, STATUS_CANCELLED);
}

TEST_F(WriteTest, ACancelDuringTheImmediatePassEndsAStalledWrite) {
  Stall(3);
  auto w = app_.Write("abcdef");
  EXPECT_TRUE(Pending(w));
  // The network takes only the immediate character; the application cancels
  // while the pump is handing it over.
  redirector_->acceptLimit = 1;
  std::atomic<bool> cancelled{false};
  redirector_->onReceive = [&](const std::string& bytes) {
    if (bytes == "!" && !cancelled.exchange(true)) app_.CancelAll();
  };
  EXPECT_EQ(app_.Set(IOCTL_SERIAL_IMMEDIATE_CHAR, UCHAR{'!'}), STATUS_SUCCESS);
  ASSERT_TRUE(Wait(w));
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(w->status, STATUS_CANCELLED);
  EXPECT_EQ(w->information, 3u);
  redirector_->onReceive = nullptr;
}

// A write queued behind the current one goes in the same delivery as the
// current write's last bytes; it starts from what went and completes after it.
TEST_F(WriteTest, AWriteThatPartlyWentWithTheOneBeforeItGoesOnFromThere) {
  Stall(0);
  std::vector<std::string> deliveries;
  redirector_->onReceive = [&](const std::string& bytes) { deliveries.push_back(bytes); };
  auto first = app_.Write("abcd");
  auto second = app_.Write("efghij");
  redirector_->Accept(7);
  ASSERT_TRUE(Wait(first));
  EXPECT_TRUE(Pending(second));
  EXPECT_EQ(redirector_->FromPort(), "abcdefg");
  EXPECT_EQ(app_.Get<SERIAL_STATUS>(IOCTL_SERIAL_GET_COMMSTATUS).AmountInOutQueue, 3u);
  Drain();
  ASSERT_TRUE(Wait(second));
  redirector_->onReceive = nullptr;
  EXPECT_EQ(deliveries, (std::vector<std::string>{"abcdefg", "hij"}));
  EXPECT_EQ(first->information, 4u);
  EXPECT_EQ(second->status, STATUS_SUCCESS);
  EXPECT_EQ(second->information, 6u);
  EXPECT_LT(first->order, second->order);
  EXPECT_EQ(app_.Get<SERIALPERF_STATS>(IOCTL_SERIAL_GET_STATS).TransmittedCount, 10u);
}

// Both writes are cancelled while their bytes are being handed over together:
// each reports what went, and none is left behind.
TEST_F(WriteTest, CancellingWritesThatGoTogetherReportsWhatEachSent) {
  struct Case {
    LONG taken;  // by the network from "abcd" + "efghij"
    ULONG_PTR secondInformation;
    NTSTATUS secondStatus;
  } cases[] = {
      {4, 0, STATUS_CANCELLED},   // none of the second: it is cancelled where it waits
      {7, 3, STATUS_CANCELLED},   // some: it starts, and its cancel ends it there
      {10, 6, STATUS_SUCCESS},    // all of it went
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.taken);
    Stall(0);
    redirector_->Clear();
    auto first = app_.Write("abcd");
    auto second = app_.Write("efghij");
    std::atomic<bool> cancelled{false};
    redirector_->onReceive = [&](const std::string&) {
      if (!cancelled.exchange(true)) app_.CancelAll();
    };
    redirector_->Accept(c.taken);
    ASSERT_TRUE(Wait(first));
    ASSERT_TRUE(Wait(second));
    redirector_->onReceive = nullptr;
    EXPECT_EQ(first->status, STATUS_CANCELLED);
    EXPECT_EQ(first->information, 4u);
    EXPECT_EQ(second->status, c.secondStatus);
    EXPECT_EQ(second->information, c.secondInformation);
    EXPECT_EQ(redirector_->FromPort(), std::string("abcdefghij").substr(0, static_cast<size_t>(c.taken)));
  }
}

// A purge that comes while the next write's first bytes go with the current
// write's last ones: that write ends where it is instead of sending its rest.
TEST_F(WriteTest, APurgeDuringADeliveryOfTwoWritesStopsTheSecondWhereItIs) {
  Stall(0);
  auto first = app_.Write("abcd");
  auto second = app_.Write("efghij");
  std::atomic<bool> go{false};
  std::atomic<PKTHREAD> purger{nullptr};
  ResultRef purged;
  std::thread purge([&] {
    if (!testsupport::WaitFor([&] { return go.load(); })) return;
    purger = KeGetCurrentThread();
    ULONG mask = SERIAL_PURGE_TXABORT;
    purged = app_.Ioctl(IOCTL_SERIAL_PURGE, &mask, sizeof(mask), 0);
  });
  redirector_->onReceive = [&](const std::string&) {
    if (go.exchange(true)) return;
    // The purge has aborted what it found once it waits for the network
    // end's lock, which this delivery holds.
    EXPECT_TRUE(testsupport::WaitFor([&] { return purger != nullptr && platform::threads::IsWaiting(purger); }));
  };
  redirector_->Accept(7);
  purge.join();
  ASSERT_TRUE(purged != nullptr && Wait(purged));
  ASSERT_TRUE(Wait(first));
  ASSERT_TRUE(Wait(second));
  redirector_->onReceive = nullptr;
  EXPECT_EQ(purged->status, STATUS_SUCCESS);
  EXPECT_EQ(first->status, STATUS_CANCELLED);
  EXPECT_EQ(first->information, 4u);
  EXPECT_EQ(second->status, STATUS_CANCELLED);
  EXPECT_EQ(second->information, 3u);
  Drain();
  EXPECT_EQ(redirector_->FromPort(), "abcdefg");
}

// On a paced line the writes that wait for the end of a delay go out
// together, and the next delay covers all their bytes.
TEST_F(WriteTest, QueuedWritesOnAPacedLineGoTogetherAtTheLinesRate) {
  ASSERT_EQ(app_.Set(IOCTL_SERIAL_SET_BAUD_RATE, SERIAL_BAUD_RATE{9600}), STATUS_SUCCESS);  // 115 bytes per 100 ms
  {
    UARTClientLock lock(redirector_);
    device_->Uart().TransmitChannel().EnablePacing(true);
  }
  std::vector<std::string> deliveries;
  redirector_->onReceive = [&](const std::string& bytes) { deliveries.push_back(bytes); };
  auto first = app_.Write(std::string(100, 'a'));  // due at 86 ms: held for 84
  ASSERT_TRUE(Wait(first));
  auto second = app_.Write(std::string(100, 'b'));
  auto third = app_.Write(std::string(100, 'c'));
  clk::Run(83, 1);
  EXPECT_TRUE(Pending(second));
  clk::Run(2, 1);
  ASSERT_TRUE(Wait(second));
  ASSERT_TRUE(Wait(third));
  EXPECT_LT(second->order, third->order);
  // 300 bytes are due at 260 ms: the next write is held until 258.
  auto fourth = app_.Write(std::string(10, 'd'));
  clk::Run(170, 1);  // 255 ms
  EXPECT_TRUE(Pending(fourth));
  clk::Run(5, 1);
  ASSERT_TRUE(Wait(fourth));
  redirector_->onReceive = nullptr;
  EXPECT_EQ(deliveries,
            (std::vector<std::string>{std::string(100, 'a'), std::string(100, 'b') + std::string(100, 'c'),
                                      std::string(10, 'd')}));
}

TEST_F(WriteTest, TheImmediateCharacterRingRefusesWhenFull) {
  Stall(0);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(app_.Set(IOCTL_SERIAL_IMMEDIATE_CHAR, UCHAR('A' + i % 26)), STATUS_SUCCESS);
  EXPECT_EQ(app_.Set(IOCTL_SERIAL_IMMEDIATE_CHAR, UCHAR{'Z'}), STATUS_DEVICE_BUSY);
  Drain();
  EXPECT_EQ(redirector_->FromPort().size(), 40u);
}

TEST_F(WriteTest, WritesFlushesAndXoffCountersAreServedInOrder) {
  Stall(0);
  auto first = app_.Write("one");
  SERIAL_XOFF_COUNTER xoff{1000, 1, 0x13};
  auto counter = app_.Ioctl(IOCTL_SERIAL_XOFF_COUNTER, &xoff, sizeof(xoff), 0);
  platform::io::RequestParams flush;
  flush.majorFunction = IRP_MJ_FLUSH_BUFFERS;
  auto flushed = app_.Submit(flush);
  EXPECT_TRUE(Pending(flushed));
  Drain();
  ASSERT_TRUE(Wait(first));
  ASSERT_TRUE(Wait(counter));
  ASSERT_TRUE(Wait(flushed));
  EXPECT_EQ(counter->status, STATUS_SUCCESS);
  EXPECT_EQ(flushed->status, STATUS_SUCCESS);
  EXPECT_EQ(redirector_->FromPort(), "one\x13");
}

TEST_F(WriteTest, APortWithoutASessionRefusesData) {
  app_.Close();
  SetNumber("Ports\\COM3", "AuthSource", 4);
  redirector_->prompt = true;
  // The special opener's open completes at once while its prompt is out:
  // the handle is open but nothing is attached.
  Handle applet(platform::io::MakeLocalProcess(4250, "rundll32.exe", 1000, 1000, {}, 1));
  ASSERT_TRUE(applet.OpenNow());
  auto w = applet.Write("lost?");
  ASSERT_TRUE(Wait(w));
  EXPECT_EQ(w->status, STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(w->information, 0u);
  EXPECT_EQ(applet.Set(IOCTL_SERIAL_IMMEDIATE_CHAR, UCHAR{'x'}), STATUS_INVALID_DEVICE_STATE);
  // A handle that does not own the open cannot write into the session.
  Handle other;
  auto o = other.Open();
  ASSERT_TRUE(Wait(o));
  EXPECT_EQ(o->status, STATUS_ACCESS_DENIED);
  EXPECT_TRUE(redirector_->FromPort().empty());
}

TEST_F(WriteTest, AScheduledOpenThatFailsLeavesTheHandleWithoutASession) {
  app_.Close();
  clk::Run(9000, 500);  // the close delay lets the session go
  redirector_->acceptOpen = false;
  Handle applet(platform::io::MakeLocalProcess(4251, "rundll32.exe", 1000, 1000, {}, 1));
  ASSERT_TRUE(applet.OpenNow());  // completes at once; the attach follows 200 ms later
  clk::Run(250, 10);
  EXPECT_EQ(redirector_->opens, 2);  // the application's in SetUp, then this refused one
  auto w = applet.Write("dropped?");
  ASSERT_TRUE(Wait(w));
  EXPECT_EQ(w->status, STATUS_INVALID_DEVICE_STATE);
  EXPECT_TRUE(redirector_->FromPort().empty());
}

}  // namespace
}  // namespace serialtest
