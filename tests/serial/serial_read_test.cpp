// The receive and read engine on the manual clock: the serial time-out
// rules, the 4095-byte receive buffer, in-band escapes, and cancellation.
#include "tests/serial/serial_test_support.h"

namespace serialtest {
namespace {

constexpr ULONG MAX = 0xFFFFFFFF;

class ReadTest : public PortFixture {
 protected:
  void SetUp() override {
    PortFixture::SetUp();
    OpenApp();
  }
  void Receive(const std::string& bytes) {
    redirector_->SendToPort(bytes);
    clk::Settle();
  }
  ULONG Buffered() { return app_.Get<SERIAL_STATUS>(IOCTL_SERIAL_GET_COMMSTATUS).AmountInInQueue; }
};

TEST_F(ReadTest, MaxdwordZeroZeroAnswersAtOnceWithWhatIsBuffered) {
  app_.Close();
  SetGlobal("AlwaysPendReads", 1);
  OpenApp();
  ASSERT_EQ(app_.Timeouts(MAX, 0, 0), STATUS_SUCCESS);
  auto empty = app_.Read(10);
  ASSERT_TRUE(Wait(empty));
  EXPECT_EQ(empty->status, STATUS_SUCCESS);
  EXPECT_EQ(empty->information, 0u);
  Receive("abc");
  auto r = app_.Read(10);
  ASSERT_TRUE(Wait(r));
  EXPECT_EQ(r->Text(), "abc");
}

TEST_F(ReadTest, FirstDataEndsAReadWithMaxdwordMaxdwordAndAConstant) {
  ASSERT_EQ(app_.Timeouts(MAX, MAX, 500), STATUS_SUCCESS);
  Receive("xyz");
  auto r = app_.Read(10);
  ASSERT_TRUE(Wait(r));
  EXPECT_EQ(r->Text(), "xyz");

  r = app_.Read(10);
  clk::Run(100, 10);
  EXPECT_TRUE(Pending(r));
  Receive("q");
  ASSERT_TRUE(Wait(r));
  EXPECT_EQ(r->status, STATUS_SUCCESS);
  EXPECT_EQ(r->Text(), "q");

  r = app_.Read(10);
  clk::Run(499, 1);
  EXPECT_TRUE(Pending(r));
  clk::Run(2, 1);
  ASSERT_TRUE(Wait(r));
  EXPECT_EQ(r->status, STATUS_TIMEOUT);
  EXPECT_EQ(r->information, 0u);
}

// The total timer stays set from one read to the next: a read with an
// earlier time than the one it is set for still ends at its own time.
TEST_F(ReadTest, AReadWithAShorterTotalThanTheOneBeforeEndsAtItsOwnTime) {
  ASSERT_EQ(app_.Timeouts(MAX, MAX, 500), STATUS_SUCCESS);
  auto r = app_.Read(10);
  clk::Run(100, 10);
  Receive("a");
  ASSERT_TRUE(Wait(r));
  auto endsAt = [&](ULONG ms) {
    ASSERT_EQ(app_.Timeouts(0, 0, ms), STATUS_SUCCESS);
    auto read = app_.Read(10);
    clk::Run(ms - 1, 1);
    EXPECT_TRUE(Pending(read));
    clk::Run(2, 1);
    ASSERT_TRUE(Wait(read));
    EXPECT_EQ(read->status, STATUS_TIMEOUT);
  };
  endsAt(50);
  // And a longer one after it, at its own time too.
  endsAt(450);
}

TEST_F(ReadTest, WithoutTimeOutsAReadWaitsUntilItIsFull) {
  auto r = app_.Read(6);
  Receive("abc");
  clk::Run(60000, 1000);
  EXPECT_TRUE(Pending(r));
  Receive("defgh");
  ASSERT_TRUE(Wait(r));
  EXPECT_EQ(r->Text(), "abcdef");
  EXPECT_EQ(Buffered(), 2u);
}

TEST_F(ReadTest, TheIntervalRunsFromTheFirstByte) {
  ASSERT_EQ(app_.Timeouts(50, 0, 0), STATUS_SUCCESS);
  auto r = app_.Read(100);
  clk::Run(500, 1);
  EXPECT_TRUE(Pending(r));  // no byte yet: no interval
  Receive("0123456789");
  clk::Run(45, 1);
  EXPECT_TRUE(Pending(r));
  clk::Run(10, 1);
  ASSERT_TRUE(Wait(r));
  EXPECT_EQ(r->status, STATUS_TIMEOUT);
  EXPECT_EQ(r->information, 10u);
  EXPECT_EQ(r->Text(), "0123456789");
}

TEST_F(ReadTest, ALongIntervalIsPolledOnceASecond) {
  ASSERT_EQ(app_.Timeouts(30000, 0, 0), STATUS_SUCCESS);
  auto r = app_.Read(10);
  Receive("a");
  clk::Run(30000, 100);
  EXPECT_TRUE(Pending(r));
  clk::Run(2100, 100);
  ASSERT_TRUE(Wait(r));
  EXPECT_EQ(r->status, STATUS_TIMEOUT);
  EXPECT_EQ(r->information, 1u);
}

TEST_F(ReadTest, TheTotalTimeOutCountsTheBytesStillMissing) {
  ASSERT_EQ(app_.Timeouts(0, 10, 100), STATUS_SUCCESS);
  Receive(std::string(20, 'x'));
  auto r = app_.Read(50);  // 100 + 30 x 10 = 400 ms
  clk::Run(399, 1);
  EXPECT_TRUE(Pending(r));
  clk::Run(2, 1);
  ASSERT_TRUE(Wait(r));
  EXPECT_EQ(r->status, STATUS_TIMEOUT);
  EXPECT_EQ(r->information, 20u);
}

TEST_F(ReadTest, AnIntervalPollEndsWithItsRead) {
  ASSERT_EQ(app_.Timeouts(50, 0, 0), STATUS_SUCCESS);
  auto first = app_.Read(5);
  Receive("ab");
  Receive("cde");
  ASSERT_TRUE(Wait(first));
  EXPECT_EQ(first->status, STATUS_SUCCESS);
  ASSERT_EQ(app_.Timeouts(0, 0, 0), STATUS_SUCCESS);
  auto second = app_.Read(5);
  Receive("fg");
  clk::Run(300, 1);
  EXPECT_TRUE(Pending(second));  // no interval was asked for this read
  Receive("hij");
  ASSERT_TRUE(Wait(second));
  EXPECT_EQ(second->Text(), "fghij");
}

// A read ended by its interval leaves no total timer behind to end the next.
TEST_F(ReadTest, ATotalTimerEndsWithAReadTheIntervalEnded) {
  ASSERT_EQ(app_.Timeouts(50, 0, 1000), STATUS_SUCCESS);
  auto first = app_.Read(10);
  Receive("ab");
  clk::Run(100, 1);
  ASSERT_TRUE(Wait(first));
  EXPECT_EQ(first->status, STATUS_TIMEOUT);
  EXPECT_EQ(first->Text(), "ab");
  ASSERT_EQ(app_.Timeouts(50, 0, 0), STATUS_SUCCESS);
  auto second = app_.Read(5);
  clk::Run(1500, 10);
  EXPECT_TRUE(Pending(second));  // no byte yet, and no total time-out was asked for
  Receive("cdefg");
  ASSERT_TRUE(Wait(second));
  EXPECT_EQ(second->status, STATUS_SUCCESS);
  EXPECT_EQ(second->Text(), "cdefg");
}

TEST_F(ReadTest, TheBufferHolds4095BytesAndTheRedirectorKeepsTheRest) {
  std::string data;
  for (int i = 0; i < 5000; ++i) data += static_cast<char>('a' + i % 26);
  Receive(data);
  EXPECT_EQ(Buffered(), 4095u);
  EXPECT_EQ(redirector_->Pending(), 905u);
  std::string got;
  while (got.size() < data.size()) {
    auto r = app_.Read(1000);
    ASSERT_TRUE(Wait(r));
    got += r->Text();
    clk::Settle();
  }
  EXPECT_EQ(got, data);
  EXPECT_EQ(device_->ReceivedCount(), 5000u);
}

TEST_F(ReadTest, EscapedDataAndModemStatusInBand) {
  ASSERT_EQ(app_.Set(IOCTL_SERIAL_LSRMST_INSERT, UCHAR{0xFF}), STATUS_SUCCESS);
  Receive(std::string("\x41\xFF\x42", 3));
  redirector_->Modem(0, LINE_DSR);
  clk::Settle();
  auto r = app_.Read(7);
  ASSERT_TRUE(Wait(r));
  EXPECT_EQ(r->Text(), std::string("\x41\xFF\x00\x42\xFF\x03\x12", 7));  // DCTS clear, DDSR set, DSR off, CTS on
}

TEST_F(ReadTest, RxDrainedShowsABufferAReadLeftEmptyUntilDataWaitsInItAgain) {
  auto drained = [&] {
    clk::Settle();
    return (device_->Uart().LineWord() & LINE_RX_DRAINED) != 0;
  };
  EXPECT_FALSE(drained());  // nothing read in this open yet
  Receive("abc");
  auto r = app_.Read(3);
  ASSERT_TRUE(Wait(r));
  EXPECT_TRUE(drained());
  // Taken at once by a waiting read, data leaves the buffer as empty as it was.
  r = app_.Read(2);
  Receive("de");
  ASSERT_TRUE(Wait(r));
  EXPECT_EQ(r->Text(), "de");
  EXPECT_TRUE(drained());
  Receive("f");  // waits in the buffer
  EXPECT_FALSE(drained());
  r = app_.Read(1);
  ASSERT_TRUE(Wait(r));
  EXPECT_TRUE(drained());
  // What fills one read and spills over is taken whole by the read queued
  // behind it: the buffer ends as empty as it was, and the mark is neither
  // cleared nor set again on the way (nothing reaches the redirector).
  int told = redirector_->modemCalls.load();
  auto first = app_.Read(2);
  auto second = app_.Read(3);
  Receive("ghijk");
  ASSERT_TRUE(Wait(first));
  ASSERT_TRUE(Wait(second));
  EXPECT_EQ(first->Text() + second->Text(), "ghijk");
  EXPECT_TRUE(drained());
  EXPECT_EQ(redirector_->modemCalls.load(), told);
}

TEST_F(ReadTest, ACancelledReadReturnsWhatItHadReceived) {
  auto r = app_.Read(10);
  Receive("hello");
  EXPECT_TRUE(Pending(r));
  app_.CancelAll();
  ASSERT_TRUE(Wait(r));
  EXPECT_EQ(r->status, STATUS_SUCCESS);  // the bytes come back with it
  EXPECT_EQ(r->information, 5u);
  EXPECT_EQ(r->Text(), "hello");
  Receive("next");
  auto after = app_.Read(4);
  ASSERT_TRUE(Wait(after));
  EXPECT_EQ(after->Text(), "next");
}

TEST_F(ReadTest, PurgeEndsTheReadAndEmptiesTheBuffer) {
  auto r = app_.Read(10);
  auto queued = app_.Read(10);
  ULONG bits = SERIAL_PURGE_RXABORT;
  EXPECT_EQ(app_.Set(IOCTL_SERIAL_PURGE, bits), STATUS_SUCCESS);
  ASSERT_TRUE(Wait(r));
  ASSERT_TRUE(Wait(queued));
  EXPECT_EQ(r->status, STATUS_CANCELLED);
  EXPECT_EQ(queued->status, STATUS_CANCELLED);
  auto empty = app_.Read(0);
  ASSERT_TRUE(Wait(empty));
  Receive("cd");
  bits = SERIAL_PURGE_RXCLEAR;
  EXPECT_EQ(app_.Set(IOCTL_SERIAL_PURGE, bits), STATUS_SUCCESS);
  EXPECT_EQ(Buffered(), 0u);
}

}  // namespace
}  // namespace serialtest
