// Data throughput through the Telnet pipe with 0%, 1% and 50% 0xFF bytes,
// beside the same data through a bare pass-through pipe, both over an
// in-memory lower socket that copies bytes in and out at once.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "redirector/telnet_pipe.h"

namespace {

constexpr size_t kData = 1 << 20;

// The lower socket: Send takes everything; the receive side replays a fixed
// stream over and over.
class MemorySocket : public StreamSocket {
 public:
  explicit MemorySocket(StreamSocketEventSink* owner) : StreamSocket(owner, nullptr) {}
  // Copies what it takes, as a real socket copies into its send buffer.
  int Send(const void* data, USHORT length) override {
    std::memcpy(sink, data, length);
    benchmark::DoNotOptimize(sink);
    sent += length;
    return length;
  }
  int Peek(void* buffer, USHORT length) override {
    size_t n = stream.size() - at;
    if (n > length) n = length;
    std::copy(stream.begin() + at, stream.begin() + at + n, static_cast<UCHAR*>(buffer));
    return static_cast<int>(n);
  }
  int Receive(void* buffer, USHORT length) override {
    int n = Peek(buffer, length);
    at += n;
    if (at == stream.size()) at = 0;
    return n;
  }
  bool IsConnected() override { return true; }

  std::vector<UCHAR> stream;
  size_t at = 0;
  size_t sent = 0;
  UCHAR sink[65536];
};

struct MemoryFactory : SocketFactory {
  Socket* createServer(SocketEventSink* owner, TimerTable*, MutexHolder*) override {
    last = new MemorySocket(static_cast<StreamSocketEventSink*>(owner));
    return last;
  }
  MemorySocket* last = nullptr;
};

struct Sink : StreamSocketEventSink {};

std::vector<UCHAR> MakeData(int ffPercent) {
  std::vector<UCHAR> d(kData);
  unsigned x = 12345;
  for (UCHAR& b : d) {
    x = x * 1103515245u + 12345u;
    const unsigned r = (x >> 8) % 100;
    b = r < static_cast<unsigned>(ffPercent) ? 0xFF : static_cast<UCHAR>('A' + (x >> 16) % 26);
  }
  return d;
}

// What a Telnet peer sends for the data: 0xFF doubled.
std::vector<UCHAR> Encode(const std::vector<UCHAR>& d) {
  std::vector<UCHAR> e;
  e.reserve(d.size() * 2);
  for (UCHAR b : d) {
    e.push_back(b);
    if (b == 0xFF) e.push_back(0xFF);
  }
  return e;
}

template <typename P>
void SendThrough(benchmark::State& state, bool telnet) {
  const std::vector<UCHAR> data = MakeData(static_cast<int>(state.range(0)));
  Sink sink;
  MemoryFactory factory;
  P pipe(&sink, &factory, nullptr, nullptr);
  if constexpr (std::is_same_v<P, TelnetPipe>) {
    SocketAddress a{23, 0x7F000001};
    pipe.ConnectionOpened(0, &a, telnet ? 23 : 4000);
    pipe.SetCRMode(0);
  }
  for (auto _ : state) {
    size_t at = 0;
    while (at < data.size()) {
      size_t n = data.size() - at;
      if (n > 32768) n = 32768;
      int r = pipe.Send(data.data() + at, static_cast<USHORT>(n));
      if (r <= 0) state.SkipWithError("send stalled");
      at += static_cast<size_t>(r);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

template <typename P>
void ReceiveThrough(benchmark::State& state, bool telnet) {
  const std::vector<UCHAR> data = MakeData(static_cast<int>(state.range(0)));
  Sink sink;
  MemoryFactory factory;
  P pipe(&sink, &factory, nullptr, nullptr);
  factory.last->stream = telnet ? Encode(data) : data;
  if constexpr (std::is_same_v<P, TelnetPipe>) {
    SocketAddress a{23, 0x7F000001};
    pipe.ConnectionOpened(0, &a, telnet ? 23 : 4000);
    pipe.SetCRMode(0);
  }
  std::vector<UCHAR> buffer(4096);
  for (auto _ : state) {
    size_t got = 0;
    while (got < data.size()) {
      int r = pipe.Receive(buffer.data(), 4096);
      if (r <= 0) state.SkipWithError("receive stalled");
      got += static_cast<size_t>(r);
      benchmark::DoNotOptimize(buffer.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_TelnetSend(benchmark::State& s) { SendThrough<TelnetPipe>(s, true); }
void BM_BarePipeSend(benchmark::State& s) { SendThrough<Pipe>(s, false); }
void BM_TelnetReceive(benchmark::State& s) { ReceiveThrough<TelnetPipe>(s, true); }
void BM_BarePipeReceive(benchmark::State& s) { ReceiveThrough<Pipe>(s, false); }

BENCHMARK(BM_TelnetSend)->ArgName("ff_percent")->Arg(0)->Arg(1)->Arg(50);
BENCHMARK(BM_BarePipeSend)->ArgName("ff_percent")->Arg(0)->Arg(1)->Arg(50);
BENCHMARK(BM_TelnetReceive)->ArgName("ff_percent")->Arg(0)->Arg(1)->Arg(50);
BENCHMARK(BM_BarePipeReceive)->ArgName("ff_percent")->Arg(0)->Arg(1)->Arg(50);

}  // namespace
