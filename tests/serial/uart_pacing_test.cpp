// The rate a paced channel delivers, measured on the manual clock: within 1%
// of the line's rate (baud x 6 / 500 bytes per 100 ms) from 300 to 528000
// baud in both directions, and still paced after more than 43 MB of
// continuous flow.
#include <gtest/gtest.h>

#include "uart_test_support.h"

namespace {

using namespace uarttest;
namespace clk = platform::clock;

struct Flow {
  ULONGLONG firstChunk = 0;  // delivered at once, before any time passed
  ULONGLONG total = 0;
  ULONG elapsedMs = 0;      // from the first delivery to the last
  ULONGLONG maxAhead = 0;   // most bytes delivered beyond what the rate allowed so far
};

class PacingTest : public ::testing::TestWithParam<std::tuple<ULONG, bool>> {
 protected:
  void SetUp() override {
    clk::Advance(1000);
    ASSERT_NE(port.Open(), nullptr);
    port.pumpAll = true;
    red.sendToPort = [this](ULONG) {  // the redirector's drain: as much as the channel takes
      LONG moved = 0;
      while (netOffset < netData.size()) {
        LONG n = red.channel->Write(reinterpret_cast<const UCHAR*>(netData.data()) + netOffset,
                                    static_cast<LONG>(netData.size() - netOffset));
        if (n <= 0) break;
        netOffset += static_cast<size_t>(n);
        moved += n;
      }
      return moved;
    };
  }
  void TearDown() override { port.Close(); }

  // Runs a continuous flow of `bytes` through the channel for up to `ms` of
  // manual time, stepping from one timer of the port to the next.
  Flow Run(bool toPort, ULONG baud, size_t bytes, ULONG ms) {
    uart.SetBaudRate(&uart.TransmitChannel(), baud);
    UARTChannel& channel = toPort ? uart.ReceiveChannel() : uart.TransmitChannel();
    channel.EnablePacing(true);
    const ULONG rate = UARTChannel::RateForBaud(baud);
    auto delivered = [&]() -> ULONGLONG { return toPort ? port.receivedTotal : red.receivedTotal.load(); };
    if (toPort) {
      netData.assign(bytes, 'n');
      netOffset = 0;
      red.sendToPort(1);
    } else {
      port.Queue(std::string(bytes, 'p'));
      port.Pump();
    }
    Flow f;
    f.firstChunk = delivered();
    const ULONG start = GetTickMs();
    ULONG lastDelivery = start;
    ULONGLONG last = f.firstChunk;
    while (GetTickMs() - start < ms && last < bytes) {
      AdvanceToNextTimer(uart, ms);
      ULONGLONG now = delivered();
      ULONG t = GetTickMs() - start;
      // What the line could have carried by now (the source is released
      // 2 ms early, and delays are whole ms), plus the chunk that goes out
      // ahead of its time.
      ULONGLONG allowed = static_cast<ULONGLONG>(t + UARTPacer::kEarlyReleaseMs + 1) * rate / 100 + 1 +
                          channel.Pacer().ChunkLimit(0xFFFFFFFFu);
      if (now > allowed && now - allowed > f.maxAhead) f.maxAhead = now - allowed;
      if (now != last) lastDelivery = GetTickMs();
      last = now;
    }
    f.total = last;
    f.elapsedMs = lastDelivery - start;
    return f;
  }

  clk::ManualScope manual;
  VirtualUART uart{u"COM7"};
  TestRedirector red{uart};
  TestPort port{uart};
  std::string netData;
  size_t netOffset = 0;
};

TEST_P(PacingTest, DeliveredRateIsTheLineRate) {
  auto [baud, toPort] = GetParam();
  const double expected = UARTChannel::RateForBaud(baud) * 10.0;  // bytes per second
  Flow f = Run(toPort, baud, static_cast<size_t>(expected * 40), 30000);
  ASSERT_GT(f.elapsedMs, 25000u);
  // The first chunk goes out at once; the rest follows at the line's rate.
  double measured = static_cast<double>(f.total - f.firstChunk) * 1000.0 / f.elapsedMs;
  EXPECT_NEAR(measured, expected, expected * 0.01) << baud << (toPort ? " to port" : " from port");
  EXPECT_EQ(f.maxAhead, 0u);
  EXPECT_EQ(red.unlockedCalls, 0);
}

INSTANTIATE_TEST_SUITE_P(Bauds, PacingTest,
                         ::testing::Combine(::testing::Values(300u, 1200u, 9600u, 19200u, 57600u, 115200u,
                                                              230400u, 528000u),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           return std::to_string(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) ? "_ToPort" : "_FromPort");
                         });

using LongFlowTest = PacingTest;

TEST_F(LongFlowTest, StaysPacedAfterMoreThan43MegabytesInOneWindow) {
  // 10 Mbaud: 120000 bytes per 100 ms, so 50 MB flow in about 42 s of
  // manual time, all in one window (the line never goes quiet). The count of
  // the window's bytes times 100 passes 2^32 after 42.9 MB.
  const ULONG baud = 10000000;
  const size_t bytes = 50u << 20;
  Flow f = Run(false, baud, bytes, 60000);
  EXPECT_EQ(f.total, bytes);
  EXPECT_EQ(f.maxAhead, 0u);
  double expected = UARTChannel::RateForBaud(baud) * 10.0;
  double measured = static_cast<double>(f.total - f.firstChunk) * 1000.0 / f.elapsedMs;
  EXPECT_NEAR(measured, expected, expected * 0.01);
}

}  // namespace
