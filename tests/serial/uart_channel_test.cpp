// One direction of a port's data: masking to the data bits, the trace of what
// the source wrote, writes and notifications above PASSIVE_LEVEL, line errors,
// and the pacer's chunks and delays on the manual clock.
#include "serial/uart_channel.h"

#include <gtest/gtest.h>

#include "core/global_heaps.h"
#include "uart_test_support.h"

namespace {

using namespace uarttest;
namespace clk = platform::clock;

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clk::Advance(1000);
    ASSERT_NE(port.Open(), nullptr);
    ASSERT_EQ(port.Completions(), std::vector<ULONG>{CONNECTION_NEGOTIATED});
    tx = port.channel;
    rx = red.channel;
    trace.Clear();
  }
  void TearDown() override { port.Close(); }

  clk::ManualScope manual;
  TraceReader trace;
  VirtualUART uart{u"COM5"};
  TestRedirector red{uart};
  TestPort port{uart};
  UARTChannel* tx = nullptr;
  UARTChannel* rx = nullptr;
};

TEST_F(ChannelTest, NarrowCharactersAreMaskedForTheSinkButTracedAsWritten) {
  uart.SetLineControl(tx, 7, 'N', 1);
  const UCHAR bytes[] = {0xFF, 0x80, 0x41};
  EXPECT_EQ(tx->Write(bytes, 3), 3);
  EXPECT_EQ(red.received, std::string("\x7F\x00\x41", 3));
  auto fromPort = trace.Data(TRACE_DATA_FROM_PORT);
  ASSERT_EQ(fromPort.size(), 1u);
  EXPECT_EQ(fromPort[0].port, "COM5");
  EXPECT_EQ(fromPort[0].data, std::string("\xFF\x80\x41", 3));

  // The other direction is masked the same way and traced as data to the port.
  uart.SetLineControl(tx, 5, 'N', 1);
  EXPECT_EQ(rx->Write(bytes, 3), 3);
  EXPECT_EQ(port.received, std::string("\x1F\x00\x01", 3));
  ASSERT_EQ(trace.Data(TRACE_DATA_TO_PORT).size(), 1u);
  EXPECT_EQ(red.unlockedCalls, 0);
}

TEST_F(ChannelTest, WithoutMemoryForTheMaskedCopyTheWriteStillMovesOn) {
  uart.SetLineControl(tx, 7, 'N', 1);
  std::string data(1000, '\xC1');
  NamedHeap* heap = uartHeap;
  uartHeap = nullptr;  // every allocation from the UART heap fails
  port.Queue(data);
  port.pumpAll = true;
  LONG moved = port.Pump();
  uartHeap = heap;
  EXPECT_EQ(moved, 1000);
  EXPECT_EQ(red.received, std::string(1000, '\x41'));
}

TEST_F(ChannelTest, AChannelWithoutASinkTakesEverything) {
  port.Close();
  const UCHAR bytes[] = {1, 2, 3, 4};
  EXPECT_EQ(rx->Write(bytes, 4), 4);
  EXPECT_EQ(rx->NotifySink(1), 0);
  EXPECT_TRUE(port.received.empty());
}

TEST_F(ChannelTest, AWriteAtDispatchLevelIsRetriedFromTheWorker) {
  port.Queue("abc");
  LONG n = -1;
  AtDispatch([&] { n = port.Pump(); });
  EXPECT_EQ(n, 0);
  // The worker may retry at once; reason 1 on the worker shows that it did.
  clk::Settle();
  EXPECT_EQ(port.readyCalls, 1);
  EXPECT_EQ(port.lastReadyReason, 1u);
  EXPECT_TRUE(port.readyOnWorker.back());
  EXPECT_EQ(red.received, "abc");
}

TEST_F(ChannelTest, NotifyingTheSinkAtDispatchLevelReachesItOnTheWorker) {
  // The port's read path has room again: the redirector (the receive
  // channel's source) is told, on the worker, with reason 1.
  LONG r = -1;
  AtDispatch([&] { r = tx->NotifySink(2); });
  EXPECT_EQ(r, 0);
  // The worker may replay it at once; reason 1 shows that it did.
  clk::Settle();
  EXPECT_EQ(red.readyCalls, 1);
  EXPECT_EQ(red.lastReadyReason, 1u);
  EXPECT_EQ(red.readyOnWorker, std::vector<bool>{true});
  // At PASSIVE_LEVEL the call is direct, with the caller's reason.
  EXPECT_EQ(tx->NotifySink(2), 0);
  EXPECT_EQ(red.lastReadyReason, 2u);
  EXPECT_EQ(red.unlockedCalls, 0);
}

// Room at the port, reported above PASSIVE_LEVEL, costs the worker a
// wake-up: it is passed on only to a source that the port refused.
TEST_F(ChannelTest, RoomIsReportedOnlyToASourceThatHoldsData) {
  const UCHAR bytes[] = {'a', 'b', 'c'};
  EXPECT_TRUE(rx->NeedsRoomReport());  // nothing known since the port attached
  EXPECT_EQ(rx->Write(bytes, 3), 3);
  EXPECT_FALSE(rx->NeedsRoomReport());
  port.acceptLimit = 1;
  EXPECT_EQ(rx->Write(bytes, 3), 1);
  EXPECT_TRUE(rx->NeedsRoomReport());
  port.acceptLimit = 0x7FFFFFFF;
  EXPECT_EQ(rx->Write(bytes + 1, 2), 2);
  EXPECT_FALSE(rx->NeedsRoomReport());
}

// A read that completes within the port's ReceiveData and sends the next
// one reports room from inside the write: the report is noted, not passed
// on, and the write offers what was refused once more before it returns.
TEST_F(ChannelTest, RoomReportedDuringARefusedWriteLetsTheRestThrough) {
  port.acceptLimit = 2;
  int reports = 0;
  port.afterReceive = [&] {
    if (reports++ > 0) return;
    EXPECT_FALSE(rx->NeedsRoomReport());
    port.acceptLimit = 0x7FFFFFFF;
  };
  const UCHAR bytes[] = {'a', 'b', 'c', 'd', 'e', 'f'};
  EXPECT_EQ(rx->Write(bytes, 6), 6);
  EXPECT_EQ(port.received, "abcdef");
  EXPECT_FALSE(rx->NeedsRoomReport());

  // Refused with no room reported meanwhile: the source holds the rest.
  port.afterReceive = nullptr;
  port.acceptLimit = 0;
  EXPECT_EQ(rx->Write(bytes, 6), 0);
  EXPECT_TRUE(rx->NeedsRoomReport());
}

TEST_F(ChannelTest, LineErrorsAreTracedInTheirOrderAndPassedToTheSink) {
  rx->ReportCommErrors(CE_TXFULL | CE_FRAME | CE_RXOVER);
  EXPECT_EQ(port.errors, 0x109u);
  EXPECT_EQ(trace.Texts(), std::vector<std::string>{"CE_FRAME CE_RXOVERRUN CE_TXFULL "});
  trace.Clear();
  rx->ReportCommErrors(CE_OVERRUN | CE_RXPARITY);
  EXPECT_EQ(trace.Texts(), std::vector<std::string>{"CE_RXPARITY CE_OVERRUN "});
}

// ---- pacing ----------------------------------------------------------------------------

TEST_F(ChannelTest, At9600BaudAWriteDeliversAChunkAndHoldsTheSource) {
  tx->EnablePacing(true);
  EXPECT_EQ(tx->Pacer().Rate(), 115u);
  port.Queue(std::string(1000, 'x'));
  port.pumpAll = true;
  EXPECT_EQ(port.Pump(), 287);  // the bytes of 250 ms; the next write is held
  EXPECT_EQ(red.receivedTotal, 287u);
  EXPECT_EQ(tx->Pacer().DelayLength(), 247u);  // 287 bytes are due after 249 ms

  Step(246);
  EXPECT_EQ(port.readyCalls, 0);
  EXPECT_EQ(port.Pump(), 0);
  Step(1);
  ASSERT_EQ(port.readyCalls, 1);
  EXPECT_EQ(port.lastReadyReason, 1u);
  EXPECT_TRUE(port.readyOnWorker.back());
  EXPECT_EQ(red.receivedTotal, 574u);
}

TEST_F(ChannelTest, AShortfallOf15msOrLessStartsNoDelay) {
  tx->EnablePacing(true);
  std::string b(18, 'y');
  EXPECT_EQ(tx->Write(reinterpret_cast<const UCHAR*>(b.data()), 18), 18);  // due after 15 ms
  EXPECT_FALSE(tx->Pacer().Delaying());
  EXPECT_EQ(tx->Write(reinterpret_cast<const UCHAR*>(b.data()), 1), 1);  // 19 bytes: due after 16 ms
  EXPECT_TRUE(tx->Pacer().Delaying());
  EXPECT_EQ(tx->Pacer().DelayLength(), 14u);
}

TEST_F(ChannelTest, BelowEightyFourBaudPacingTurnsOffAndTheSinkIsTold) {
  tx->EnablePacing(true);
  tx->SetBaudRate(84);
  EXPECT_EQ(tx->Pacer().Rate(), 1u);
  EXPECT_EQ(red.baud, 84u);
  int before = red.readyCalls;
  tx->SetBaudRate(83);
  EXPECT_EQ(tx->Pacer().Rate(), 0u);
  EXPECT_EQ(red.readyCalls, before + 1);
  EXPECT_EQ(red.lastReadyReason, 2u);
  EXPECT_EQ(red.unlockedCalls, 0);
}

TEST_F(ChannelTest, ADelayThatSpansTheClockWrapStillHoldsTheSource) {
  Step(0xFFFFFFFFu - GetTickMs() - 100);  // 100 ms before the millisecond clock wraps
  tx->EnablePacing(true);
  port.Queue(std::string(2000, 'w'));
  port.pumpAll = true;
  EXPECT_EQ(port.Pump(), 287);
  Step(200);  // the clock has wrapped; 47 ms of the delay remain
  EXPECT_LT(GetTickMs(), 1000u);
  EXPECT_EQ(port.Pump(), 0);
  EXPECT_EQ(red.receivedTotal, 287u);
  Step(47);
  EXPECT_EQ(port.readyCalls, 1);
  EXPECT_EQ(red.receivedTotal, 574u);
}

TEST_F(ChannelTest, AfterABurstTheWindowClosesOnceTheLineIsQuiet) {
  // A burst ends with a delay and the source has nothing more to send; a
  // later burst is paced from its first chunk as if the line were fresh.
  tx->EnablePacing(true);
  port.pumpAll = true;
  port.Queue(std::string(287, 'a'));
  EXPECT_EQ(port.Pump(), 287);
  clk::Settle();
  clk::Run(2000, 10);
  port.Queue(std::string(1000, 'b'));
  EXPECT_EQ(port.Pump(), 287);
  EXPECT_TRUE(tx->Pacer().Delaying());
  EXPECT_EQ(tx->Pacer().DelayLength(), 247u);
}

}  // namespace
