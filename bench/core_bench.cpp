// Timer tables, named heaps and rings: the costs every component pays.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "core/named_heap.h"
#include "core/ring_buffer.h"
#include "core/timer_table.h"

namespace {

struct CountingClient : TimerClient {
  explicit CountingClient(TimerTable* t) : TimerClient(t) {}
  ULONG timeoutExpired(TimerSlot*, ULONG) override {
    ++fired;
    return 0;
  }
  ULONGLONG fired = 0;
};

// Arming and cancelling one timer among `range` armed ones.
void BM_TimerArmCancel(benchmark::State& state) {
  TimerTable table;
  CountingClient client(&table);
  std::vector<TimerSlot*> others(static_cast<size_t>(state.range(0)), nullptr);
  for (auto& h : others) table.SetTimer(&client, &h, 60000, 0);
  TimerSlot* handle = nullptr;
  for (auto _ : state) {
    table.SetTimer(&client, &handle, 1000, 1);
    table.CancelTimer(&handle);
  }
  for (auto& h : others) table.CancelTimer(&h);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TimerArmCancel)->Arg(0)->Arg(15)->Arg(30);

// Re-arming a handle: the old timer is cancelled in the same call.
void BM_TimerReArm(benchmark::State& state) {
  TimerTable table;
  CountingClient client(&table);
  TimerSlot* handle = nullptr;
  for (auto _ : state) table.SetTimer(&client, &handle, 1000, 1);
  table.CancelTimer(&handle);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TimerReArm);

// Arming `range` due timers and firing them in one pass.
void BM_TimerFire(benchmark::State& state) {
  TimerTable table;
  CountingClient client(&table);
  std::vector<TimerSlot*> handles(static_cast<size_t>(state.range(0)), nullptr);
  for (auto _ : state) {
    for (auto& h : handles) table.SetTimer(&client, &h, 0, 0);
    benchmark::DoNotOptimize(table.FireDue());
  }
  state.SetItemsProcessed(static_cast<int64_t>(client.fired));
}
BENCHMARK(BM_TimerFire)->Arg(1)->Arg(8)->Arg(31);

void BM_NamedHeapAllocFree(benchmark::State& state) {
  NamedHeap heap("Bnch", NonPagedPool, 0, 0x20000);
  const auto size = static_cast<ULONGLONG>(state.range(0));
  void* keep = heap.Allocate(8);  // keeps the region, as busy heaps do
  for (auto _ : state) {
    void* p = heap.Allocate(size);
    benchmark::DoNotOptimize(p);
    heap.Free(p);
  }
  heap.Free(keep);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NamedHeapAllocFree)->Arg(64)->Arg(1024);

void BM_MallocFree(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* p = std::malloc(size);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MallocFree)->Arg(64)->Arg(1024);

// Many live blocks of mixed sizes, freed in another order than allocated.
template <bool kNamed>
void MixedWorkload(benchmark::State& state) {
  NamedHeap heap("Bnch", NonPagedPool, 0, 0x20000);
  std::vector<void*> live(256, nullptr);
  unsigned x = 12345;
  for (auto _ : state) {
    for (size_t i = 0; i < live.size(); ++i) {
      x = x * 1103515245u + 12345u;
      size_t size = 16 + (x >> 16) % 496;
      live[i] = kNamed ? heap.Allocate(size) : std::malloc(size);
    }
    for (size_t i = 0; i < live.size(); ++i) {
      void* p = live[(i * 97) % live.size()];
      if (kNamed) {
        heap.Free(p);
      } else {
        std::free(p);
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(live.size()));
}
void BM_NamedHeapMixed(benchmark::State& state) { MixedWorkload<true>(state); }
void BM_MallocMixed(benchmark::State& state) { MixedWorkload<false>(state); }
BENCHMARK(BM_NamedHeapMixed);
BENCHMARK(BM_MallocMixed);

// Writing and reading chunks through a 16 KB ring, as a receive ring does.
template <typename Ring>
void RingThroughput(benchmark::State& state) {
  Ring ring(16384);
  const auto chunk = static_cast<ULONG>(state.range(0));
  std::vector<UCHAR> in(chunk, 0x5A), out(chunk);
  for (auto _ : state) {
    ring.Write(in.data(), chunk);
    benchmark::DoNotOptimize(ring.Read(out.data(), chunk));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(chunk));
}
void BM_RingBuffer(benchmark::State& state) { RingThroughput<RingBuffer>(state); }
void BM_LockedRingBuffer(benchmark::State& state) { RingThroughput<LockedRingBuffer>(state); }
BENCHMARK(BM_RingBuffer)->Arg(64)->Arg(1500)->Arg(5000);
BENCHMARK(BM_LockedRingBuffer)->Arg(64)->Arg(1500)->Arg(5000);

}  // namespace
