// The redirector base on a VirtualUART: line settings it keeps, the steps in
// which it hands network data to the port, and when it moves data itself.
#include <gtest/gtest.h>

#include <atomic>

#include "redirector/redirector.h"
#include "serial/virtual_uart.h"
#include "tests/serial/uart_test_support.h"

namespace {

class BaseRedirector : public Redirector {
 public:
  using Redirector::Redirector;
  void Lock() override { LockMutexObject(mutex_); }
  void Unlock() override { UnlockMutexObject(mutex_); }
  LONG DeliverToPort() override {
    ++deliveries;
    return Redirector::DeliverToPort();
  }
  std::atomic<int> deliveries{0};
};

// A COM port end that keeps the size of every write it takes.
struct ChunkPort : uarttest::TestPort {
  using TestPort::TestPort;
  LONG ReceiveData(const UCHAR* bytes, LONG length) override {
    chunks.push_back(length);
    return TestPort::ReceiveData(bytes, length);
  }
  std::vector<LONG> chunks;
};

TEST(RedirectorBase, KeepsValidLineSettingsOnly) {
  BaseRedirector r(nullptr, nullptr);
  r.SetLineControl(9, 'x', 3);
  EXPECT_EQ(r.DataBits(), 8u);
  EXPECT_EQ(r.Parity(), static_cast<ULONG>('N'));
  EXPECT_EQ(r.StopCode(), 1u);
  r.SetLineControl(7, 'e', 1);
  EXPECT_EQ(r.DataBits(), 7u);
  EXPECT_EQ(r.Parity(), static_cast<ULONG>('E'));
  EXPECT_EQ(r.StopCode(), 1u);
}

TEST(RedirectorBase, DeliversIn256ByteStepsAndOnlyOnItsWorker) {
  platform::clock::ManualScope manual;
  uarttest::ResetSettings();
  VirtualUART uart{u"COM5"};
  BaseRedirector r(&uart, &uart.Table());
  ChunkPort port(uart);
  UCHAR storage[1024];
  r.ReceiveRing().SetSize(sizeof(storage), storage);
  port.Open();
  platform::clock::Settle();

  std::string bytes(600, 'a');
  r.ReceiveRing().Write(bytes.data(), 600);
  EXPECT_EQ(r.DeliverToPort(), 600);
  EXPECT_EQ(port.chunks, (std::vector<LONG>{256, 256, 88}));

  // Reason 2 moves nothing in the call (its result is 0); the worker moves
  // the bytes at once.
  port.chunks.clear();
  r.ReceiveRing().Write(bytes.data(), 10);
  EXPECT_EQ(r.TransmitReady(TRANSMIT_READY_OTHER), 0);
  platform::clock::Settle();
  uarttest::AdvanceToNextTimer(uart, 0);
  EXPECT_EQ(port.chunks, std::vector<LONG>{10});

  // With nothing waiting for the port (a read that found its buffer empty),
  // no delivery runs.
  int deliveries = r.deliveries;
  EXPECT_EQ(r.TransmitReady(TRANSMIT_READY_OTHER), 0);
  platform::clock::Settle();
  uarttest::AdvanceToNextTimer(uart, 0);
  EXPECT_EQ(r.deliveries, deliveries);

  // A drain armed for later keeps its time.
  r.ScheduleDrain(500);
  r.ScheduleDrain(0);
  platform::clock::Settle();
  int before = port.readyCalls;
  platform::clock::Advance(499);
  platform::clock::Settle();
  EXPECT_EQ(port.readyCalls, before);
  platform::clock::Advance(1);
  platform::clock::Settle();
  EXPECT_GT(port.readyCalls, before);
  port.Close();
}

}  // namespace
