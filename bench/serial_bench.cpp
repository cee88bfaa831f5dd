// The UART model's data path: CPU time to move a megabyte through a channel,
// paced at 528000 baud (on the manual clock, so the benchmark does not wait
// for the line), and the per-write cost of an unpaced channel with 8 and with
// 7 data bits (the masked copy).
#include <benchmark/benchmark.h>

#include <vector>

#include "core/sync.h"
#include "platform/ke/clock.h"
#include "serial/virtual_uart.h"

namespace {

namespace clk = platform::clock;

// The network end: takes everything, under a kernel mutex as a redirector does.
class SinkRedirector : public UARTClient {
 public:
  explicit SinkRedirector(VirtualUART& uart) : uart_(uart) {
    CreateMutexObject(mutex_);
    uart_.AttachRedirector(this);
  }
  ~SinkRedirector() {
    uart_.DetachRedirector(this);
    DestroyMutexObject(mutex_);
  }
  LONG ReceiveData(const UCHAR*, LONG length) override {
    received += static_cast<ULONGLONG>(length);
    return length;
  }
  bool PortOpen(VirtualUART*) override { return true; }
  bool PortClose(VirtualUART*) override { return true; }
  void Lock() override { LockMutexObject(mutex_); }
  void Unlock() override { UnlockMutexObject(mutex_); }

  ULONGLONG received = 0;

 private:
  VirtualUART& uart_;
  MutexHolder mutex_ = nullptr;
};

// The COM port end: a write of `left` bytes that it feeds into the channel
// whenever it is told to send.
class SourcePort : public UARTClient {
 public:
  explicit SourcePort(VirtualUART& uart) : uart_(uart), data_(65536, 0xA5) {}
  void Open() { channel = uart_.AttachPort(this, 0); }
  void Close() { uart_.Close(this); }
  LONG TransmitReady(ULONG) override { return Pump(); }
  LONG Pump() {
    LONG moved = 0;
    while (left > 0) {
      LONG want = left < data_.size() ? static_cast<LONG>(left) : static_cast<LONG>(data_.size());
      LONG n = channel->Write(data_.data(), want);
      if (n <= 0) break;
      left -= static_cast<ULONGLONG>(n);
      moved += n;
    }
    return moved;
  }
  bool PortOpen(VirtualUART*) override { return true; }
  void DetachUART() override { channel = nullptr; }

  UARTChannel* channel = nullptr;
  ULONGLONG left = 0;

 private:
  VirtualUART& uart_;
  std::vector<UCHAR> data_;
};

// One megabyte per iteration through the transmit channel paced at 528000
// baud (63360 bytes/s); manual time steps from one pacing timer to the next.
void BM_ChannelPaced528000(benchmark::State& state) {
  clk::ManualScope manual;
  VirtualUART uart(u"COM9");
  SinkRedirector redirector(uart);
  SourcePort port(uart);
  port.Open();
  uart.SetBaudRate(port.channel, 528000);
  port.channel->EnablePacing(true);
  const ULONGLONG kMegabyte = 1u << 20;
  for (auto _ : state) {
    port.left = kMegabyte;
    port.Pump();
    while (port.left > 0) {
      clk::Settle();
      ULONG due = uart.Table().NextDue();
      clk::Advance(due == 0xFFFFFFFFu ? 1 : due);
    }
  }
  clk::Settle();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMegabyte));
  state.counters["line_s_per_MB"] = static_cast<double>(kMegabyte) / (UARTChannel::RateForBaud(528000) * 10.0);
  port.Close();
}
BENCHMARK(BM_ChannelPaced528000)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Unpaced writes of range(1) bytes with range(0) data bits.
void BM_ChannelWrite(benchmark::State& state) {
  VirtualUART uart(u"COM9");
  SinkRedirector redirector(uart);
  SourcePort port(uart);
  port.Open();
  uart.SetLineControl(port.channel, static_cast<ULONG>(state.range(0)), 'N', 1);
  std::vector<UCHAR> data(static_cast<size_t>(state.range(1)), 0xC3);
  for (auto _ : state) benchmark::DoNotOptimize(port.channel->Write(data.data(), static_cast<LONG>(data.size())));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(1));
  port.Close();
}
BENCHMARK(BM_ChannelWrite)->Args({8, 4096})->Args({7, 4096})->Args({8, 64});

}  // namespace
