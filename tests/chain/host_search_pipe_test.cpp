// Host-list failover: over the real chain (failover pipe, proxy pipe in
// pass-through, TCP socket) on loopback, where the first address refuses
// and the second accepts; and over a scripted lower socket on the manual
// clock for the failover time-out and the end of the list.
#include "chain/host_search_pipe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "chain_registry.h"
#include "core/global_heaps.h"
#include "chain_test_support.h"
#include "net/dns_resolver.h"
#include "net/udp_socket.h"
#include "platform/ke/clock.h"
#include "platform/ke/pool.h"

namespace {

using namespace chaintest;
using namespace testsupport;
using Strings = std::vector<std::string>;
namespace clk = platform::clock;

struct MemoryHosts : HostsSource {
  std::string text = "127.0.0.1 chainserver\n";
  size_t at = 0;
  bool Open(LONGLONG* changeTime) override {
    at = 0;
    *changeTime = 1;
    return true;
  }
  ULONG ReadLine(char* buffer, ULONG maximum) override {
    ULONG n = 0;
    while (at < text.size() && n < maximum) {
      char c = text[at++];
      buffer[n++] = c;
      if (c == '\n') break;
    }
    buffer[n] = '\0';
    return n;
  }
  void Close() override {}
};

class HostSearchTest : public ::testing::Test {
 protected:
  void Start(const std::string& settings) {
    LoadSettings("\"ForceNameServer\"=\"127.0.0.1\"\n" + settings);
    systemHosts = dnsResolver->Hosts().Source();
    dnsResolver->Hosts().SetSource(&hosts);
    ASSERT_GE(dnsResolver->Start(udpSocketFactory.get()), 1);
    CreateMutexObject(mutex);
  }
  void TearDown() override {
    if (pipe != nullptr) worker.Run([&] { delete pipe; });
    DestroyMutexObject(mutex);
    dnsResolver->Stop();
    if (systemHosts != nullptr) dnsResolver->Hosts().SetSource(systemHosts);
  }
  // On the connection's thread, under its mutex, as the port's session calls.
  void OnWorker(const std::function<void()>& fn) {
    worker.Run([&] {
      LockMutexObject(mutex);
      fn();
      UnlockMutexObject(mutex);
    });
  }
  Strings Debug() { return owner.Only("debug"); }

  TimerThread worker;
  Owner owner;
  MutexHolder mutex = nullptr;
  StreamSocket* pipe = nullptr;
  MemoryHosts hosts;
  HostsSource* systemHosts = nullptr;
};

TEST_F(HostSearchTest, FirstAddressRefusesSecondAccepts) {
  Start("\"ProxyServerEnable\"=dword:00000000\n");
  LoopbackListener server;  // on 127.0.0.1 only, so 127.0.0.2 refuses on its port
  OnWorker([&] { pipe = hostSearchSocketFactory->createStream(&owner, worker.Table(), &mutex); });
  ASSERT_NE(pipe, nullptr);
  int result = 1;
  OnWorker([&] { result = pipe->ConnectTo("127.0.0.2, chainserver", server.port); });
  ASSERT_EQ(result, 0);
  ASSERT_TRUE(WaitFor([&] { return !owner.Only("opened").empty(); }));
  EXPECT_EQ(owner.Only("opened"), Strings{"0"});
  Strings debug = Debug();
  auto has = [&](const std::string& prefix) {
    for (const std::string& d : debug)
      if (d.rfind(prefix, 0) == 0) return true;
    return false;
  };
  EXPECT_TRUE(has("Trying 127.0.0.2...")) << testing::PrintToString(debug);
  EXPECT_TRUE(has("Error connecting to 127.0.0.2 - WINSOCK: connection refused")) << testing::PrintToString(debug);
  EXPECT_TRUE(has("Trying chainserver(127.0.0.1)...")) << testing::PrintToString(debug);
  // The search moves on naming what failed and what it tries next, a name
  // with its address.
  const std::string port = std::to_string(server.port);
  EXPECT_TRUE(has("Failover: 127.0.0.2:" + port + ": WINSOCK: connection refused; trying chainserver (127.0.0.1:" +
                  port + ")"))
      << testing::PrintToString(debug);
  int peer = accept(server.fd, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  bool connected = false;
  std::string name;
  OnWorker([&] {
    connected = pipe->IsConnected();
    name = static_cast<HostSearchPipe*>(pipe)->PeerHostName();
    pipe->ReceiveNotify(true, false);
    pipe->Send("hello", 5);
  });
  EXPECT_TRUE(connected);
  EXPECT_EQ(name, "chainserver");
  char buffer[8] = {};
  EXPECT_EQ(recv(peer, buffer, sizeof buffer, 0), 5);
  // A second connect while connected.
  OnWorker([&] { result = pipe->ConnectTo("127.0.0.1", server.port); });
  EXPECT_EQ(result, SOCKERR_ALREADY_OPEN);
  OnWorker([&] { pipe->Close(); });
  close(peer);
}

class HostSearchManualTest : public HostSearchTest {
 protected:
  void Build(const std::string& settings) {
    Start(settings);
    OnWorker([&] {
      search = new HostSearchPipe(&owner, &factory, worker.Table(), &mutex);
      pipe = search;
      lower = factory.last;
    });
  }
  void Settle() { ASSERT_TRUE(clk::Settle()); }
  ScriptedFactory factory;
  HostSearchPipe* search = nullptr;
  ScriptedSocket* lower = nullptr;
};

TEST_F(HostSearchManualTest, AttemptAbandonedAfterTheFailoverTimeOut) {
  Build("\"DoConnectionFailoverTimeout\"=dword:00000001\n\"ConnectionFailoverTimeout\"=dword:000007d0\n");
  clk::ManualScope manual;
  Settle();
  int result = 1;
  OnWorker([&] { result = pipe->ConnectTo("10.0.0.1,,10.0.0.2", 23); });
  ASSERT_EQ(result, 0);
  EXPECT_EQ(search->FailoverTimeout(), 2000u);
  OnWorker([&] { result = pipe->ConnectTo("10.0.0.3", 23); });
  EXPECT_EQ(result, SOCKERR_ALREADY_OPEN);  // the search goes on
  Settle();
  EXPECT_EQ(lower->calls, Strings{"connect 10.0.0.1:23"});
  clk::Advance(1999);
  Settle();
  EXPECT_EQ(lower->calls.size(), 1u);
  clk::Advance(1);
  Settle();
  EXPECT_EQ(lower->calls, (Strings{"connect 10.0.0.1:23", "close", "connect 10.0.0.2:23"}));
  EXPECT_EQ(Debug(), (Strings{"Trying 10.0.0.1...", "Warning: timeout trying 10.0.0.1",
                              "Failover: 10.0.0.1:23: WINSOCK: no response from host; trying 10.0.0.2:23",
                              "Trying 10.0.0.2..."}));
  // The second attempt opens in time: one ConnectionOpened, through the TLS layer.
  SocketAddress a{23, 0x0A000002};
  OnWorker([&] { search->ConnectionOpened(0, &a, 23); });
  clk::Advance(5000);
  Settle();
  EXPECT_EQ(owner.Only("opened"), Strings{"0"});
  EXPECT_FALSE(search->Searching());
  EXPECT_EQ(search->PeerAddress().address, 0x0A000002u);
}

TEST_F(HostSearchManualTest, EveryAddressFailsOneReportAtTheEnd) {
  Build("\"DoConnectionFailoverTimeout\"=dword:00000000\n");
  clk::ManualScope manual;
  Settle();
  int lastErrorDuringReport = 0;
  std::string failureDuringReport;
  owner.onOpened = [&] {
    lastErrorDuringReport = pipe->GetLastError();
    const char* text = pipe->GetFailureText();
    failureDuringReport = text != nullptr ? text : "(none)";
  };
  lower->lastError = 10061;
  int result = 1;
  OnWorker([&] { result = pipe->ConnectTo("10.0.0.1 10.0.0.2", 23); });
  ASSERT_EQ(result, 0);
  EXPECT_EQ(search->FailoverTimeout(), 0u);
  Settle();
  clk::Advance(60000);  // no time-out configured: the attempt is never abandoned
  Settle();
  EXPECT_EQ(lower->calls, Strings{"connect 10.0.0.1:23"});
  SocketAddress a1{23, 0x0A000001}, a2{23, 0x0A000002};
  OnWorker([&] { search->ConnectionOpened(SOCKERR_REFUSED, &a1, 0); });
  Settle();
  EXPECT_EQ(lower->calls.back(), "connect 10.0.0.2:23");
  OnWorker([&] { search->ConnectionOpened(SOCKERR_REFUSED, &a2, 0); });
  Settle();
  EXPECT_EQ(owner.Only("opened"), Strings{"-12"});
  EXPECT_EQ(lastErrorDuringReport, 10061);
  Strings debug = Debug();
  ASSERT_GE(debug.size(), 2u);
  EXPECT_EQ(debug[debug.size() - 2], "Error connecting to 10.0.0.2 - WINSOCK: connection refused");
  EXPECT_EQ(debug.back(), "No more addresses to try, failing connection");
  EXPECT_FALSE(search->Searching());
  // Each address that failed is named: the first as the search moves on,
  // the last as the search's failure.
  EXPECT_NE(std::find(debug.begin(), debug.end(),
                      "Failover: 10.0.0.1:23: WINSOCK: connection refused; trying 10.0.0.2:23"),
            debug.end())
      << testing::PrintToString(debug);
  EXPECT_EQ(failureDuringReport, "10.0.0.2:23: WINSOCK: connection refused");
  OnWorker([&] { pipe->ConnectTo("10.0.0.3", 23); });
  const char* after = nullptr;
  OnWorker([&] { after = pipe->GetFailureText(); });
  EXPECT_EQ(after, nullptr) << "a new search starts without the old failure";
}

TEST_F(HostSearchManualTest, CloseEndsTheSearch) {
  Build("\"DoConnectionFailoverTimeout\"=dword:00000001\n");
  clk::ManualScope manual;
  Settle();
  OnWorker([&] {
    pipe->ConnectTo("10.0.0.1,10.0.0.2", 23);
    pipe->Close();
  });
  Settle();
  clk::Advance(10000);
  Settle();
  EXPECT_EQ(lower->calls, Strings{"close"});
  EXPECT_TRUE(owner.Only("opened").empty());
  // An unusable list falls back to a plain connect of the whole text.
  int result = 1;
  OnWorker([&] { result = pipe->ConnectTo(" , ", 23); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(lower->calls.back(), "connect  , :23");
  EXPECT_EQ(Debug().back(), "Error parsing host list, trying normal host lookup");
}

}  // namespace

namespace {

TEST_F(HostSearchManualTest, NoNameResolvesHostNotFound) {
  Build("");
  clk::ManualScope manual;
  Settle();
  int lastErrorDuringReport = 0;
  std::string failureDuringReport;
  owner.onOpened = [&] {
    lastErrorDuringReport = pipe->GetLastError();
    const char* text = pipe->GetFailureText();
    failureDuringReport = text != nullptr ? text : "(none)";
  };
  lower->lastError = 10061;
  int result = 1;
  OnWorker([&] { result = pipe->ConnectTo("nosuch.invalid", 23); });
  ASSERT_EQ(result, 0);
  for (int i = 0; i < 120 && owner.Only("opened").empty(); ++i) clk::Run(1000, 250);
  EXPECT_EQ(owner.Only("opened"), Strings{"-7"});
  EXPECT_EQ(lastErrorDuringReport, 11001);
  int after = 0;
  OnWorker([&] { after = pipe->GetLastError(); });
  EXPECT_EQ(after, 10061);  // the lower pipe's error once the report is over
  Strings debug = Debug();
  ASSERT_GE(debug.size(), 2u);
  EXPECT_EQ(debug[0].rfind("Warning: skipping hostname nosuch.invalid - DNS: ", 0), 0u) << debug[0];
  EXPECT_EQ(failureDuringReport.rfind("nosuch.invalid: WINSOCK: unknown/bad IP address (DNS: ", 0), 0u)
      << failureDuringReport;
  EXPECT_EQ(debug.back(), "No more addresses to try, failing connection");
  EXPECT_TRUE(lower->calls.empty());
}

}  // namespace

namespace {

// A layer below that reports its failure before its ConnectTo returns (a
// proxy that cannot be reached): that failure ends the search, not "host not
// found".
TEST_F(HostSearchManualTest, AFailureReportedInsideConnectToIsTheResult) {
  Build("");
  clk::ManualScope manual;
  Settle();
  lower->openedInConnect = SOCKERR_NETWORK;
  int result = 1;
  OnWorker([&] { result = pipe->ConnectTo("10.0.0.1", 23); });
  ASSERT_EQ(result, 0);
  for (int i = 0; i < 120 && owner.Only("opened").empty(); ++i) clk::Run(1000, 250);
  EXPECT_EQ(owner.Only("opened"), Strings{std::to_string(SOCKERR_NETWORK)});
  EXPECT_EQ(lower->calls, Strings{"connect 10.0.0.1:23"});
}

// Every slot of the connection's timer table taken: the search still moves
// from address to address and ends.
TEST_F(HostSearchManualTest, AFullTimerTableDoesNotStallTheSearch) {
  Build("");
  clk::ManualScope manual;
  Settle();
  struct Idle : TimerClient {
    using TimerClient::TimerClient;
    ULONG timeoutExpired(TimerSlot*, ULONG) override { return 0; }
  } idle(worker.Table());
  // Every slot taken for 100 s (the worker's own call hand-over needs one
  // too: the table is filled and the search started in one hand-over).
  std::vector<TimerSlot*> held(TimerTable::kSlots, nullptr);
  lower->connectResult = SOCKERR_REFUSED;
  int result = 1;
  OnWorker([&] {
    for (TimerSlot*& h : held) worker.Table()->SetTimer(&idle, &h, 100000, 0);
    result = pipe->ConnectTo("10.0.0.1 10.0.0.2 10.0.0.3", 23);
  });
  ASSERT_EQ(result, 0);
  for (int i = 0; i < 60 && owner.Only("opened").empty(); ++i) clk::Run(1000, 250);
  EXPECT_EQ(owner.Only("opened"), Strings{std::to_string(SOCKERR_REFUSED)});
  clk::Run(100000, 10000);  // the slots come free again
  Settle();
  EXPECT_EQ(lower->calls, (Strings{"connect 10.0.0.1:23", "connect 10.0.0.2:23", "connect 10.0.0.3:23"}));
}

}  // namespace

namespace {

// The resolver's heap has no memory when the next address is due: the
// search ends with that report, so the owner may connect again at once and
// nothing of the old search goes on.
TEST_F(HostSearchManualTest, NoMemoryForTheNextAttemptEndsTheSearch) {
  Build("");
  clk::ManualScope manual;
  Settle();
  int result = 1;
  OnWorker([&] { result = pipe->ConnectTo("10.0.0.1 10.0.0.2", 23); });
  ASSERT_EQ(result, 0);
  Settle();
  ASSERT_EQ(lower->calls, Strings{"connect 10.0.0.1:23"});
  // Every block of the heap taken, and no region to be had.
  platform::pool::InjectFailures(dnsHeap->Tag(), 0x7FFFFFFF);
  std::vector<PVOID> taken;
  while (PVOID p = HeapAllocate(dnsHeap, 64)) taken.push_back(p);
  SocketAddress a1{23, 0x0A000001};
  OnWorker([&] { search->ConnectionOpened(SOCKERR_REFUSED, &a1, 0); });
  Settle();
  platform::pool::InjectFailures(0, 0);
  for (PVOID p : taken) HeapFree(dnsHeap, p);
  EXPECT_EQ(owner.Only("opened"), Strings{std::to_string(SOCKERR_NO_MEMORY)});
  EXPECT_EQ(Debug().back(), "Internal memory error, aborting connect");
  EXPECT_FALSE(search->Searching());
  EXPECT_EQ(lower->calls, Strings{"connect 10.0.0.1:23"});  // 10.0.0.2 is not tried after the report
  OnWorker([&] { result = pipe->ConnectTo("10.0.0.3", 23); });
  EXPECT_EQ(result, 0);
  Settle();
  EXPECT_EQ(lower->calls.back(), "connect 10.0.0.3:23");
}

}  // namespace
