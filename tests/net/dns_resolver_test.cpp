// The resolver against real name servers inside a network namespace of the
// test's own: dnsmasq for real answers, and plain UDP sockets on port 53 of
// other loopback addresses as silent, failing or forging servers.
#include "net/dns_resolver.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "net/dns_message.h"
#include "net/udp_socket.h"
#include "net_test_support.h"
#include "platform/ke/clock.h"
#include "platform/reg/host.h"

// Replies are written as designated initialisers naming only what differs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

testsupport::OwnNetworkNamespace ownNamespace;
namespace clk = platform::clock;
using Bytes = std::vector<unsigned char>;
using nettest::Ip;
using nettest::UdpPeer;
using testsupport::WaitFor;
using testsupport::WaitUntilIdle;

struct Result {
  int status;
  std::set<ULONG> addresses;
  std::vector<std::string> names;  // official name, then aliases
};

struct Recorder : DNSListener {
  std::mutex mu;
  std::vector<Result> results;
  void DNSMessageReceived(int status, DNSMessage*, HostRecord* host, void*) override {
    Result r{status, {}, {}};
    if (host != nullptr) {
      for (ULONG i = 0; i < host->AddressCount(); ++i) r.addresses.insert(host->AddressAt(i));
      r.names.push_back(host->h_name);
      for (char** p = host->h_aliases; *p; ++p) r.names.push_back(*p);
    }
    std::lock_guard<std::mutex> lock(mu);
    results.push_back(r);
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu);
    return results.size();
  }
  Result Wait(int ms = 5000) {
    EXPECT_TRUE(WaitFor([&] { return Count() > 0; }, ms));
    std::lock_guard<std::mutex> lock(mu);
    return results.empty() ? Result{-100, {}, {}} : results.front();
  }
};

// Settings: the servers through ForceNameServer, the suffixes through
// Tcpip\Parameters.
void Configure(const std::string& servers, const std::string& searchList = "") {
  platform::reg::Clear();
  std::string text =
      "Windows Registry Editor Version 5.00\n"
      "[HKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\Zorvane\\Comstrand\\4.0]\n"
      "\"ForceNameServer\"=\"" + servers + "\"\n"
      "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Tcpip\\Parameters]\n";
  if (!searchList.empty()) text += "\"SearchList\"=\"" + searchList + "\"\n";
  std::string error;
  ASSERT_TRUE(platform::reg::LoadText(text, "test.reg", &error)) << error;
}

// A reply to query bytes: same header and question unless changed.
struct Reply {
  int idDelta = 0;
  bool qr = true;
  int rcode = 0;
  std::string question;  // empty: the query's own
  std::vector<ULONG> addresses;
};

Bytes MakeReply(const Bytes& query, const Reply& r) {
  Bytes out(query.begin(), query.begin() + 12);
  USHORT id = USHORT(((query[0] << 8) | query[1]) + r.idDelta);
  out[0] = UCHAR(id >> 8);
  out[1] = UCHAR(id);
  out[2] = r.qr ? 0x81 : 0x01;
  out[3] = UCHAR(0x80 | r.rcode);
  out[6] = 0;
  out[7] = UCHAR(r.addresses.size());
  if (r.question.empty()) {
    out.insert(out.end(), query.begin() + 12, query.end());
  } else {
    size_t start = 0;
    std::string q = r.question;
    while (start < q.size()) {
      size_t dot = std::min(q.find('.', start), q.size());
      out.push_back(UCHAR(dot - start));
      out.insert(out.end(), q.begin() + long(start), q.begin() + long(dot));
      start = dot + 1;
    }
    out.insert(out.end(), {0, 0, 1, 0, 1});
  }
  for (ULONG a : r.addresses)
    out.insert(out.end(), {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, UCHAR(a >> 24), UCHAR(a >> 16), UCHAR(a >> 8),
                           UCHAR(a)});
  return out;
}

USHORT IdOf(const Bytes& b) { return b.size() >= 2 ? USHORT((b[0] << 8) | b[1]) : 0; }

class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::InOwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own";
  }
  void TearDown() override {
    delete resolver;
    platform::reg::Clear();
  }
  void Start(const std::string& servers, const std::string& searchList = "") {
    Configure(servers, searchList);
    resolver = new DNSResolver();
    ASSERT_EQ(resolver->Start(udpSocketFactory.get()), 1);
  }
  DNSResolver* resolver = nullptr;
  Recorder recorder;
};

// ---- against dnsmasq ---------------------------------------------------------

TEST_F(ResolverTest, AnswersFromDnsmasq) {
  testsupport::Dnsmasq dnsmasq({"--local=/example.test/", "--cname=alias1.example.test,alias2.example.test",
                            "--cname=alias2.example.test,target.example.test"},
                           "10.0.0.1 one.example.test\n"
                           "10.0.0.2 many.example.test\n10.0.0.3 many.example.test\n10.0.0.4 many.example.test\n"
                           "10.0.0.5 target.example.test\n10.0.0.6 web.example.test\n");
  ASSERT_TRUE(dnsmasq.Ready());
  Start("127.0.0.1", "example.test");
  struct Case {
    const char* name;
    int status;
    std::set<ULONG> addresses;
  };
  const Case cases[] = {
      {"one.example.test", DNS_ANSWER, {Ip("10.0.0.1")}},
      {"many.example.test", DNS_ANSWER, {Ip("10.0.0.2"), Ip("10.0.0.3"), Ip("10.0.0.4")}},
      {"alias1.example.test", DNS_ANSWER, {Ip("10.0.0.5")}},
      {"web", DNS_ANSWER, {Ip("10.0.0.6")}},                        // through the search suffix
      {"missing.example.test", DNS_SERVER_FAILURE, {}},             // NXDOMAIN bare and with the suffix
      {"10.1.2", DNS_REFUSED, {}},                                  // not an address: sent as a name
      {"elsewhere.org", DNS_REFUSED, {}},                           // no upstream: refused
      {" 10.1.2.3", DNS_ANSWER, {Ip("10.1.2.3")}},                  // local answer
  };
  for (const Case& c : cases) {
    Recorder r;
    ASSERT_EQ(resolver->Query(c.name, 1, &r, nullptr), 1) << c.name;
    Result got = r.Wait();
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.addresses, c.addresses) << c.name;
    ASSERT_TRUE(WaitUntilIdle());
    EXPECT_EQ(r.Count(), 1u) << c.name;
  }
  Recorder chain;
  ASSERT_EQ(resolver->Query("alias1.example.test", 1, &chain, nullptr), 1);
  Result got = chain.Wait();
  ASSERT_FALSE(got.names.empty());
  EXPECT_EQ(got.names[0], "target.example.test");
  EXPECT_NE(std::find(got.names.begin(), got.names.end(), "alias2.example.test"), got.names.end());
}

// A hosts table in memory.
struct MemoryHosts : HostsSource {
  std::string text;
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

TEST_F(ResolverTest, HostsFileAnswersBeforeAnyServer) {
  UdpPeer server("127.0.0.2", 53);
  ASSERT_TRUE(server.bound);
  Start("127.0.0.2");
  MemoryHosts hosts;
  hosts.text = "10.7.7.7 one.example.test alias\n";
  resolver->Hosts().SetSource(&hosts);
  ASSERT_EQ(resolver->Query("ONE.example.test", 1, &recorder, nullptr), 1);
  Result got = recorder.Wait();
  EXPECT_EQ(got.status, DNS_ANSWER);
  EXPECT_EQ(got.addresses, std::set<ULONG>{Ip("10.7.7.7")});
  EXPECT_TRUE(server.Receive(100).empty());  // nothing was sent
  resolver->Hosts().SetSource(nullptr);
}

// ---- against servers of the test's own -------------------------------------

TEST_F(ResolverTest, ForgedRepliesAreIgnored) {
  UdpPeer queried("127.0.0.2", 53), other("127.0.0.3", 53), wrongPort("127.0.0.2", 5353);
  ASSERT_TRUE(queried.bound && other.bound && wrongPort.bound);
  Start("127.0.0.2 127.0.0.3");
  ASSERT_EQ(resolver->Query("host.example", 1, &recorder, nullptr), 1);
  sockaddr_in from{};
  Bytes query = queried.Receive(5000, &from);
  ASSERT_GT(query.size(), 12u);
  USHORT port = ntohs(from.sin_port);
  const ULONG forged = Ip("6.6.6.6");
  queried.SendTo(MakeReply(query, {.idDelta = 1, .addresses = {forged}}), Ip("127.0.0.1"), port);
  queried.SendTo(MakeReply(query, {.question = "other.example", .addresses = {forged}}), Ip("127.0.0.1"), port);
  queried.SendTo(MakeReply(query, {.qr = false, .addresses = {forged}}), Ip("127.0.0.1"), port);
  wrongPort.SendTo(MakeReply(query, {.addresses = {forged}}), Ip("127.0.0.1"), port);
  other.SendTo(MakeReply(query, {.addresses = {forged}}), Ip("127.0.0.1"), port);  // a server not asked
  // The true reply arrives after the forged ones: the first answer the
  // listener hears is the true one only if every forged one was ignored.
  queried.SendTo(MakeReply(query, {.addresses = {Ip("10.9.9.9")}}), Ip("127.0.0.1"), port);
  Result got = recorder.Wait();
  EXPECT_EQ(got.status, DNS_ANSWER);
  EXPECT_EQ(got.addresses, std::set<ULONG>{Ip("10.9.9.9")});
  ASSERT_TRUE(WaitUntilIdle());
  EXPECT_EQ(recorder.Count(), 1u);
  EXPECT_EQ(resolver->PendingCount(), 0u);
}


TEST_F(ResolverTest, SameNameSharesOneQueryAndCancelForgetsIt) {
  UdpPeer server("127.0.0.2", 53);
  ASSERT_TRUE(server.bound);
  Start("127.0.0.2");
  Recorder a, b, c;
  ASSERT_EQ(resolver->Query("Host", 1, &a, nullptr), 1);
  ASSERT_EQ(resolver->Query("Host", 1, &b, nullptr), 1);
  ASSERT_EQ(resolver->Query("host", 1, &c, nullptr), 1);
  sockaddr_in from{};
  Bytes q1 = server.Receive(5000, &from);
  Bytes q2 = server.Receive(5000, &from);
  ASSERT_FALSE(q1.empty());
  ASSERT_FALSE(q2.empty());
  EXPECT_TRUE(server.Receive(100).empty());  // two datagrams, not three
  EXPECT_EQ(resolver->PendingCount(), 2u);
  resolver->CancelListener(&c);  // the query for "host" goes with its only listener
  EXPECT_EQ(resolver->PendingCount(), 1u);
  for (const Bytes& q : {q1, q2}) server.SendTo(MakeReply(q, {.addresses = {Ip("10.3.3.3")}}), Ip("127.0.0.1"), ntohs(from.sin_port));
  EXPECT_EQ(a.Wait().addresses, std::set<ULONG>{Ip("10.3.3.3")});
  EXPECT_EQ(b.Wait().addresses, std::set<ULONG>{Ip("10.3.3.3")});
  ASSERT_TRUE(WaitUntilIdle());
  EXPECT_EQ(c.Count(), 0u);
  EXPECT_EQ(resolver->PendingCount(), 0u);
}

TEST_F(ResolverTest, NoServerNoQuery) {
  Start("");
  EXPECT_EQ(resolver->Query("name.example", 1, &recorder, nullptr), SOCKERR_UNSUPPORTED);
  ASSERT_TRUE(WaitUntilIdle());
  EXPECT_EQ(recorder.Count(), 0u);
}

TEST_F(ResolverTest, NoCallAfterCancelReturns) {
  Start("127.0.0.2");
  // A listener whose answer takes a while; cancelling during the call waits
  // for it to end, so that the listener may be deleted right afterwards.
  struct Slow final : DNSListener {
    std::atomic<bool> started{false}, finished{false};
    void DNSMessageReceived(int, DNSMessage*, HostRecord*, void*) override {
      started = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      finished = true;
    }
  };
  auto* slow = new Slow();
  ASSERT_EQ(resolver->Query("10.1.1.1", 1, slow, nullptr), 1);
  ASSERT_TRUE(WaitFor([&] { return slow->started.load(); }));
  resolver->CancelListener(slow);
  EXPECT_TRUE(slow->finished);
  delete slow;
}

// ---- the retry schedule on the manual clock ------------------------------------

struct ManualResolverTest : ResolverTest {
  clk::ManualScope manual;
};

// On the manual clock the 5 s resend never comes: a query at the second
// server was sent at once, however late it arrives.
TEST_F(ManualResolverTest, FailingServerHandsOverToTheNext) {
  UdpPeer first("127.0.0.2", 53), second("127.0.0.3", 53);
  ASSERT_TRUE(first.bound && second.bound);
  Start("127.0.0.2 127.0.0.3");
  struct Case {
    int firstRcode, secondRcode;
    int status;
  };
  // Server failure, refusal: the second server is asked at once; when it
  // fails too, the lookup fails with what they said.
  const Case cases[] = {{2, 0, DNS_ANSWER}, {5, 0, DNS_ANSWER}, {5, 5, DNS_REFUSED}, {2, 2, DNS_NAME_ERROR},
                        {1, 1, DNS_FORMAT_ERROR}, {4, 4, DNS_NOT_IMPLEMENTED}};
  int n = 0;
  for (const Case& c : cases) {
    Recorder r;
    std::string name = "case" + std::to_string(n++) + ".example";
    ASSERT_EQ(resolver->Query(name.c_str(), 1, &r, nullptr), 1);
    sockaddr_in from{};
    Bytes q1 = first.Receive(5000, &from);
    ASSERT_FALSE(q1.empty());
    first.SendTo(MakeReply(q1, {.rcode = c.firstRcode}), Ip("127.0.0.1"), ntohs(from.sin_port));
    Bytes q2 = second.Receive(testsupport::kGenerousWaitMs, &from);
    ASSERT_FALSE(q2.empty()) << name;
    EXPECT_EQ(IdOf(q2), IdOf(q1));
    second.SendTo(MakeReply(q2, {.rcode = c.secondRcode, .addresses = c.secondRcode ? std::vector<ULONG>{}
                                                                                    : std::vector<ULONG>{Ip("10.2.2.2")}}),
                  Ip("127.0.0.1"), ntohs(from.sin_port));
    Result got = r.Wait();
    EXPECT_EQ(got.status, c.status) << name;
  }
}

TEST_F(ManualResolverTest, ResendsEveryFiveSecondsToTheNextServerAndExpires) {
  UdpPeer s1("127.0.0.2", 53), s2("127.0.0.3", 53), s3("127.0.0.4", 53);
  ASSERT_TRUE(s1.bound && s2.bound && s3.bound);
  Start("127.0.0.2 127.0.0.3 127.0.0.4");
  ASSERT_TRUE(clk::Settle());
  ASSERT_EQ(resolver->Query("silent.example", 1, &recorder, nullptr), 1);
  Bytes q1 = s1.Receive();
  ASSERT_FALSE(q1.empty());
  clk::Run(4500, 500);
  EXPECT_TRUE(s2.Receive(100).empty());
  clk::Run(500, 500);
  Bytes q2 = s2.Receive();
  ASSERT_FALSE(q2.empty());
  clk::Run(5000, 500);
  Bytes q3 = s3.Receive();
  ASSERT_FALSE(q3.empty());
  EXPECT_EQ(IdOf(q1), IdOf(q2));
  EXPECT_EQ(IdOf(q1), IdOf(q3));
  clk::Run(4500, 500);
  EXPECT_EQ(recorder.Count(), 0u);
  clk::Run(500, 500);
  EXPECT_EQ(recorder.Wait(1000).status, DNS_NAME_ERROR);
  EXPECT_TRUE(s1.Receive(50).empty());
}

TEST_F(ManualResolverTest, SecondServerAnswersWhenTheFirstIsSilent) {
  testsupport::Dnsmasq dnsmasq({"--local=/example.test/"}, "10.0.0.8 late.example.test\n");
  ASSERT_TRUE(dnsmasq.Ready());
  UdpPeer silent("127.0.0.2", 53);
  ASSERT_TRUE(silent.bound);
  Start("127.0.0.2 127.0.0.1");
  ASSERT_TRUE(clk::Settle());
  ASSERT_EQ(resolver->Query("late.example.test", 1, &recorder, nullptr), 1);
  ASSERT_FALSE(silent.Receive().empty());
  clk::Run(4500, 500);
  EXPECT_EQ(recorder.Count(), 0u);
  clk::Run(500, 500);
  Result got = recorder.Wait();
  EXPECT_EQ(got.status, DNS_ANSWER);
  EXPECT_EQ(got.addresses, std::set<ULONG>{Ip("10.0.0.8")});
}

}  // namespace
