// Name lookups: the driver's resolver against the C library's getaddrinfo
// through the same dnsmasq, and a hosts-table answer against a network
// lookup. The program runs itself in network and mount namespaces of its own,
// with dnsmasq on 127.0.0.1 and a resolver configuration file naming it.
#include <netdb.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/dns_resolver.h"
#include "net/udp_socket.h"
#include "platform/reg/host.h"
#include "tests/support/dnsmasq.h"
#include "tests/support/network_namespace.h"

namespace {

// Before main: re-run in network and mount namespaces of its own.
testsupport::OwnNetworkNamespace ownNamespaces(/*ownMounts=*/true);

// Inside them: resolv.conf names dnsmasq on 127.0.0.1.
bool NameResolutionReady() {
  if (!testsupport::InOwnNetworkNamespace()) return false;
  std::ofstream("/tmp/comstrand-bench-resolv.conf") << "nameserver 127.0.0.1\noptions attempts:1\n";
  return mount("/tmp/comstrand-bench-resolv.conf", "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
}

struct Environment {
  std::unique_ptr<testsupport::Dnsmasq> dnsmasq;
  bool ok = false;
  Environment() {
    if (!NameResolutionReady()) return;
    dnsmasq = std::make_unique<testsupport::Dnsmasq>(
        std::vector<std::string>{"--local=/example.test/", "--cache-size=1000"}, "10.0.0.1 bench.example.test\n");
    if (!dnsmasq->Ready()) return;
    platform::reg::Clear();
    std::string error;
    platform::reg::LoadText("Windows Registry Editor Version 5.00\n"
                            "[HKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\Zorvane\\Comstrand\\4.0]\n"
                            "\"ForceNameServer\"=\"127.0.0.1\"\n",
                            "bench.reg", &error);
    ok = dnsResolver->Start(udpSocketFactory.get()) >= 1;
  }
  ~Environment() { dnsResolver->Stop(); }
};

Environment& Env() {
  static Environment env;
  return env;
}

// Waits for one answer.
struct Waiter : DNSListener {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int status = -1;
  void DNSMessageReceived(int s, DNSMessage*, HostRecord*, void*) override {
    std::lock_guard<std::mutex> lock(mu);
    status = s;
    done = true;
    cv.notify_one();
  }
  int Wait() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return done; });
    done = false;
    return status;
  }
};

struct MemoryHosts : HostsSource {
  bool Open(LONGLONG* t) override {
    *t = 1;  // unchanged: parsed once
    at = 0;
    return true;
  }
  ULONG ReadLine(char* buffer, ULONG maximum) override {
    static const char text[] = "10.0.0.2 cached.example.test\n";
    ULONG n = 0;
    while (text[at] != '\0' && n < maximum) {
      buffer[n++] = text[at];
      if (text[at++] == '\n') break;
    }
    buffer[n] = '\0';
    return n;
  }
  void Close() override {}
  size_t at = 0;
};

void Lookup(benchmark::State& state, const char* name) {
  if (!Env().ok) {
    state.SkipWithError("no namespace, dnsmasq or resolver");
    return;
  }
  Waiter waiter;
  for (auto _ : state) {
    if (dnsResolver->Query(name, 1, &waiter, nullptr) != 1 || waiter.Wait() != 0) {
      state.SkipWithError("lookup failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ResolverNetworkLookup(benchmark::State& state) { Lookup(state, "bench.example.test"); }
BENCHMARK(BM_ResolverNetworkLookup)->UseRealTime();

void BM_ResolverHostsTableAnswer(benchmark::State& state) {
  MemoryHosts hosts;
  HostsSource* old = dnsResolver->Hosts().Source();
  dnsResolver->Hosts().SetSource(&hosts);
  Lookup(state, "cached.example.test");
  dnsResolver->Hosts().SetSource(old);
}
BENCHMARK(BM_ResolverHostsTableAnswer)->UseRealTime();

void BM_Getaddrinfo(benchmark::State& state) {
  if (!Env().ok) {
    state.SkipWithError("no namespace or dnsmasq");
    return;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  for (auto _ : state) {
    addrinfo* result = nullptr;
    if (getaddrinfo("bench.example.test", nullptr, &hints, &result) != 0) {
      state.SkipWithError("getaddrinfo failed");
      break;
    }
    freeaddrinfo(result);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Getaddrinfo)->UseRealTime();

}  // namespace
