// Network transport figures: throughput and 1-byte round-trip latency through
// the stream socket pipe, each beside a plain blocking-socket client in the
// same run, and 1000 connections through the idle-pipe pool.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <csignal>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/timer_table.h"
#include "net/stream_socket_pipe.h"
#include "net/tdi_socket_pool.h"
#include "tests/support/loopback.h"
#include "tests/support/timer_thread.h"
#include "tests/support/wait.h"

namespace {

// A peer that goes away must not stop the run.
const bool kIgnoreSigpipe = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

constexpr size_t kMiB = 1 << 20;

using testsupport::TimerThread;

// A blocking client socket without Nagle's delay.
int Dial(USHORT port) { return testsupport::ConnectLoopback(port, /*noDelay=*/true); }

// A peer that either counts what it reads (sink) or echoes it back.
struct Peer {
  testsupport::LoopbackListener listener{2048};
  USHORT port = listener.port;
  bool echo;
  std::atomic<size_t> received{0};
  std::vector<std::thread> threads;
  std::vector<int> fds;
  std::mutex mu;

  explicit Peer(bool echoing) : echo(echoing) {
    threads.emplace_back([this] {
      for (;;) {
        int fd = listener.Accept();
        if (fd < 0) return;
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::lock_guard<std::mutex> l(mu);
        fds.push_back(fd);
        threads.emplace_back([this, fd] {
          char buf[65536];
          for (;;) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) return;
            if (echo && write(fd, buf, static_cast<size_t>(n)) != n) return;
            received += static_cast<size_t>(n);
          }
        });
      }
    });
  }
  ~Peer() {
    shutdown(listener.fd, SHUT_RDWR);
    listener.Close();
    {
      std::lock_guard<std::mutex> l(mu);
      for (int fd : fds) shutdown(fd, SHUT_RDWR);
    }
    threads.front().join();
    for (size_t i = 1; i < threads.size(); ++i) threads[i].join();
    for (int fd : fds) close(fd);
  }
};

// A pipe client that writes out while the pipe takes it and counts echoes.
// Like a connection's owner, it takes its events and does its work under its
// mutex, which it names to the pipe: the pipe may then raise the data events
// on the transport's thread, which holds the mutex already (it is recursive),
// and a writer that holds it may write from its own thread.
struct PipeClient : StreamSocketEventSink {
  MutexHolder mutex = nullptr;
  KStreamSocketPipe* pipe = nullptr;
  const char* out = nullptr;
  size_t length = 0, sent = 0;
  std::atomic<int> opened{0};
  // Round trips: each echo starts the next one-byte write.
  std::atomic<int> tripsLeft{0};
  std::mutex mu;
  std::condition_variable cv;

  void Pump() {
    while (sent < length) {
      int n = pipe->Write(out + sent, static_cast<USHORT>(std::min<size_t>(60000, length - sent)));
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  }
  int ReadyToSend() override {
    LockMutexObject(mutex);
    Pump();
    UnlockMutexObject(mutex);
    return 0;
  }
  int ReadyToReceive() override {
    LockMutexObject(mutex);
    Receive();
    UnlockMutexObject(mutex);
    return 0;
  }
  void Receive() {
    char buf[4096];
    int n;
    bool got = false;
    while ((n = pipe->Read(buf, sizeof buf)) > 0) got = true;
    if (got && tripsLeft > 0) {
      if (--tripsLeft > 0) {
        pipe->Write("x", 1);
      } else {
        std::lock_guard<std::mutex> l(mu);
        cv.notify_all();
      }
    }
  }
  int ConnectionOpened(int status, const SocketAddress*, USHORT) override {
    opened = status == 0 ? 1 : -1;
    return 0;
  }
};

struct PipeConnection {
  TimerThread thread;
  PipeClient client;
  PipeConnection(USHORT port) {
    CreateMutexObject(client.mutex);
    client.pipe = new KStreamSocketPipe(&client, thread.Table(), nullptr, 16, 6, nullptr);
    client.pipe->SetClientLock(&client.mutex);
    Locked([&] { client.pipe->connect({port, INADDR_LOOPBACK}); });
    testsupport::WaitFor([&] { return client.opened != 0; });
    UCHAR on = 1;
    client.pipe->setInformation(TCP_SOCKET_NODELAY, &on, 1);
  }
  ~PipeConnection() {
    thread.Run([&] { delete client.pipe; });
    DestroyMutexObject(client.mutex);
  }
  // Runs fn on the client's thread under its mutex.
  template <typename F>
  void Locked(F fn) {
    thread.Run([&] { Held(fn); });
  }
  // Runs fn on this thread under the client's mutex.
  template <typename F>
  void Held(F fn) {
    LockMutexObject(client.mutex);
    fn();
    UnlockMutexObject(client.mutex);
  }
};

void BM_PipeThroughput(benchmark::State& state) {
  Peer sink(false);
  PipeConnection c(sink.port);
  std::string data(kMiB, 'p');
  size_t expected = 0;
  // The benchmark's thread writes, as the plain client does, under the
  // client's mutex: a writer of its own thread hands nothing to another
  // thread per write. What the pipe does not take at once it pumps on from
  // ReadyToSend, which follows any write refused or taken in part.
  for (auto _ : state) {
    expected += kMiB;
    c.Held([&] {
      c.client.out = data.data();
      c.client.length = data.size();
      c.client.sent = 0;
      c.client.Pump();
    });
    while (sink.received < expected) std::this_thread::yield();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_PipeThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainSocketThroughput(benchmark::State& state) {
  Peer sink(false);
  int fd = Dial(sink.port);
  std::string data(kMiB, 'p');
  size_t expected = 0;
  for (auto _ : state) {
    expected += kMiB;
    size_t done = 0;
    while (done < data.size()) done += static_cast<size_t>(write(fd, data.data() + done, data.size() - done));
    while (sink.received < expected) std::this_thread::yield();
  }
  close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_PlainSocketThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kTrips = 100;

// One iteration is kTrips one-byte round trips; items per second is the rate.
void BM_PipeRoundTrip(benchmark::State& state) {
  Peer echo(true);
  PipeConnection c(echo.port);
  for (auto _ : state) {
    c.client.tripsLeft = kTrips;
    c.Locked([&] { c.client.pipe->Write("x", 1); });
    std::unique_lock<std::mutex> l(c.client.mu);
    c.client.cv.wait(l, [&] { return c.client.tripsLeft == 0; });
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kTrips));
}
BENCHMARK(BM_PipeRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PlainSocketRoundTrip(benchmark::State& state) {
  Peer echo(true);
  int fd = Dial(echo.port);
  for (auto _ : state) {
    for (int i = 0; i < kTrips; ++i) {
      char c = 'x';
      if (write(fd, &c, 1) != 1 || read(fd, &c, 1) != 1) state.SkipWithError("echo failed");
    }
  }
  close(fd);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kTrips));
}
BENCHMARK(BM_PlainSocketRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Many connections at once, as many ports' sessions are: each echoes 1 KB
// chunks through the peer, at most 4 in flight, so every chunk is one
// receive on the transport's side. Owners each serve a share of the
// connections on their own thread, under their own mutex.
struct EchoClient : StreamSocketEventSink {
  static constexpr size_t kChunk = 1024;
  KStreamSocketPipe* pipe = nullptr;
  std::atomic<int> opened{0};
  std::atomic<int>* finished = nullptr;
  // Under the owner's mutex:
  size_t target = 0, sent = 0, back = 0;

  void Pump() {
    static const char chunk[kChunk] = {};
    while (sent < target && sent - back < 4 * kChunk) {
      int n = pipe->Write(chunk, kChunk);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  }
  int ReadyToSend() override {
    Pump();
    return 0;
  }
  int ReadyToReceive() override {
    char buf[8192];
    int n;
    bool got = false;
    while ((n = pipe->Read(buf, sizeof buf)) > 0) {
      back += static_cast<size_t>(n);
      got = true;
    }
    if (got && back >= target) {
      ++*finished;
    } else {
      Pump();
    }
    return 0;
  }
  int ConnectionOpened(int status, const SocketAddress*, USHORT) override {
    opened = status == 0 ? 1 : -1;
    return 0;
  }
};

struct EchoOwner {
  TimerThread thread;
  MutexHolder mutex = nullptr;
  std::vector<std::unique_ptr<EchoClient>> clients;
  EchoOwner() { CreateMutexObject(mutex); }
  ~EchoOwner() {
    thread.Run([&] {
      for (auto& c : clients) delete c->pipe;
    });
    DestroyMutexObject(mutex);
  }
  template <typename F>
  void Locked(F fn) {
    thread.Run([&] {
      LockMutexObject(mutex);
      fn();
      UnlockMutexObject(mutex);
    });
  }
};

void BM_PipeManyConnectionsEcho(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  constexpr int kOwners = 16;
  constexpr size_t kPerIteration = 64 * EchoClient::kChunk;
  Peer echo(true);
  std::atomic<int> finished{0};
  std::vector<std::unique_ptr<EchoOwner>> owners;
  for (int i = 0; i < kOwners; ++i) owners.push_back(std::make_unique<EchoOwner>());
  for (int i = 0; i < connections; ++i) {
    EchoOwner& o = *owners[i % kOwners];
    auto c = std::make_unique<EchoClient>();
    c->finished = &finished;
    c->pipe = new KStreamSocketPipe(c.get(), o.thread.Table(), nullptr, 16, 6, nullptr);
    c->pipe->SetClientLock(&o.mutex);
    EchoClient* raw = c.get();
    o.clients.push_back(std::move(c));
    o.Locked([&] { raw->pipe->connect({echo.port, INADDR_LOOPBACK}); });
  }
  for (auto& o : owners)
    for (auto& c : o->clients) {
      testsupport::WaitFor([&] { return c->opened != 0; });
      UCHAR on = 1;
      c->pipe->setInformation(TCP_SOCKET_NODELAY, &on, 1);
    }
  for (auto _ : state) {
    finished = 0;
    for (auto& o : owners)
      o->Locked([&] {
        for (auto& c : o->clients) {
          c->target += kPerIteration;
          c->Pump();
        }
      });
    while (finished < connections) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * connections * kPerIteration * 2));
}
BENCHMARK(BM_PipeManyConnectionsEcho)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

// 1000 connections open at once, each on a pipe from the pool; closed and
// handed back, so that later iterations reuse the idle pipes.
struct Opener : StreamSocketEventSink {
  std::atomic<int>* opened;
  int ConnectionOpened(int status, const SocketAddress*, USHORT) override {
    if (status == 0) ++*opened;
    return 0;
  }
};

void BM_PoolThousandConnections(benchmark::State& state) {
  constexpr int kConnections = 1000;
  Peer sink(false);
  TDISocketPool pool;
  TimerThread thread;
  std::atomic<int> opened{0};
  std::vector<Opener> clients(kConnections);
  for (auto& c : clients) c.opened = &opened;
  std::vector<KStreamSocketPipe*> pipes(kConnections);
  for (auto _ : state) {
    opened = 0;
    thread.Run([&] {
      for (int i = 0; i < kConnections; ++i) {
        pipes[i] = pool.Acquire(&clients[i], thread.Table(), nullptr);
        pipes[i]->connect({sink.port, INADDR_LOOPBACK});
      }
    });
    while (opened < kConnections) std::this_thread::yield();
    thread.Run([&] {
      for (auto* p : pipes) {
        p->disconnect(true);
        pool.AddClosing(p);
      }
    });
    while (pool.ClosingCount() > 0) {
      pool.Sweep(false);
      std::this_thread::yield();
    }
  }
  state.counters["idle_after"] = pool.IdleCount();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kConnections));
}
BENCHMARK(BM_PoolThousandConnections)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
