// The address set's trying order, and the address iterator over the
// resolver: names from the hosts table and from dnsmasq, failures, and
// names still resolving, inside a network namespace of the test's own.
#include "net/address_iterator.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>

#include "net/dns_resolver.h"
#include "net/udp_socket.h"
#include "net_test_support.h"
#include "platform/reg/host.h"

namespace {

testsupport::OwnNetworkNamespace ownNamespace;
using nettest::Ip;
using testsupport::WaitFor;

HostRecord Record(std::vector<ULONG> addresses) {
  addresses.push_back(0);
  const char* names[2] = {"h", nullptr};
  return HostRecord(addresses.data(), names);
}

TEST(AddressSet, Groups) {
  using S = AddressSet;
  EXPECT_EQ(S::GroupOf(S::FromHostOrder(Ip("10.0.0.1"))), S::GroupOf(S::FromHostOrder(Ip("11.0.0.1"))));
  EXPECT_NE(S::GroupOf(S::FromHostOrder(Ip("10.0.0.1"))), S::GroupOf(S::FromHostOrder(Ip("10.0.0.2"))));
}

TEST(AddressSet, OneOfEveryGroupBeforeASecondAndNeverAThird) {
  // 10/11/12.0.0.1 are one group, 10.0.0.2 another.
  const std::vector<ULONG> group = {Ip("10.0.0.1"), Ip("11.0.0.1"), Ip("12.0.0.1")};
  for (int round = 0; round < 20; ++round) {
    AddressSet set;
    HostRecord r = Record({group[0], group[1], group[2], Ip("10.0.0.2")});
    std::vector<ULONG> order;
    for (ULONG v = set.Fill(r); v != 0; v = set.TakeNext()) order.push_back(AddressSet::ToHostOrder(v));
    ASSERT_EQ(order.size(), 3u);
    int fromGroup = 0;
    for (ULONG a : order) fromGroup += a != Ip("10.0.0.2");
    EXPECT_EQ(fromGroup, 2);
    if (order[0] != Ip("10.0.0.2")) {
      EXPECT_EQ(order[1], Ip("10.0.0.2"));
    }
  }
}

TEST(AddressSet, AtMostSixtyFour) {
  std::vector<ULONG> many;
  for (ULONG i = 0; i < 70; ++i) many.push_back(Ip("10.0.0.0") + (i << 8) + 1);  // 70 groups
  AddressSet set;
  HostRecord r = Record(many);
  std::set<ULONG> seen;
  for (ULONG v = set.Fill(r); v != 0; v = set.TakeNext()) seen.insert(v);
  EXPECT_EQ(seen.size(), 64u);
}

struct Client : AddressIteratorClient {
  std::mutex mu;
  std::vector<std::pair<int, std::string>> failures;
  std::atomic<int> updates{0};
  std::function<void()> onUpdated;  // on the client's thread
  void HostLookupFailed(int status, const char* name) override {
    std::lock_guard<std::mutex> lock(mu);
    failures.emplace_back(status, name);
  }
  void AddressesUpdated() override {
    ++updates;
    if (onUpdated) onUpdated();
  }
};

struct MemoryHosts : HostsSource {
  std::string text;
  size_t at = 0;
  bool Open(LONGLONG* t) override {
    at = 0;
    *t = 1;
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

class AddressIteratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::InOwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own";
    platform::reg::Clear();
    std::string error;
    ASSERT_TRUE(platform::reg::LoadText("Windows Registry Editor Version 5.00\n"
                                        "[HKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\Zorvane\\Comstrand\\4.0]\n"
                                        "\"ForceNameServer\"=\"127.0.0.1\"\n",
                                        "t.reg", &error))
        << error;
    dnsmasq = std::make_unique<testsupport::Dnsmasq>(
        std::vector<std::string>{"--local=/example.test/", "--server=/slow.test/127.0.0.9"},
                                                 "10.0.1.1 two.example.test\n10.0.1.2 two.example.test\n");
    ASSERT_TRUE(dnsmasq->Ready());
    hosts.text = "10.0.0.1 hostA\n10.0.0.2 hostB\n10.0.0.3 hostC\n";
    systemHosts = dnsResolver->Hosts().Source();
    dnsResolver->Hosts().SetSource(&hosts);
    ASSERT_GE(dnsResolver->Start(udpSocketFactory.get()), 1);
  }
  void TearDown() override {
    if (!testsupport::InOwnNetworkNamespace()) return;
    // The client's thread owns the iterator: a callback may be running there.
    thread.Run([&] { iterator.reset(); });
    dnsResolver->Stop();
    dnsResolver->Hosts().SetSource(systemHosts);
  }
  // Next address and name, or the result code when none was given.
  std::pair<int, std::string> Next(ULONG* address = nullptr) {
    ULONG a = 0;
    char name[64];
    int r = iterator->GetNextAddress(&a, name, sizeof name);
    if (address) *address = a;
    return {r, r == AddressIterator::kGiven ? std::string(name) : ""};
  }
  testsupport::TimerThread thread;
  Client client;
  std::unique_ptr<AddressIterator> iterator = std::make_unique<AddressIterator>(&client, thread.Table(), 0);
  MemoryHosts hosts;
  HostsSource* systemHosts = nullptr;
  std::unique_ptr<testsupport::Dnsmasq> dnsmasq;
};

TEST_F(AddressIteratorTest, NamesInListOrder) {
  ASSERT_TRUE(iterator->Start(" ,hostA,hostB  hostC,"));
  ASSERT_TRUE(WaitFor([&] { return client.updates > 0; }));
  ULONG a = 0;
  EXPECT_EQ(Next(&a), (std::pair<int, std::string>{0, "hostA"}));
  EXPECT_EQ(a, Ip("10.0.0.1"));
  std::vector<std::string> rest;
  ASSERT_TRUE(WaitFor([&] {
    auto n = Next(&a);
    if (n.first == 0) rest.push_back(n.second);
    return n.first == AddressIterator::kNone;
  }));
  EXPECT_EQ(rest, (std::vector<std::string>{"hostB", "hostC"}));
}

TEST_F(AddressIteratorTest, FailedNameIsReportedAndSkipped) {
  ASSERT_TRUE(iterator->Start("missing.example.test,two.example.test"));
  std::set<ULONG> addresses;
  std::vector<int> results;
  ASSERT_TRUE(WaitFor([&] {
    ULONG a = 0;
    auto n = Next(&a);
    if (n.first == AddressIterator::kGiven) addresses.insert(a);
    return n.first == AddressIterator::kNone;
  }));
  EXPECT_EQ(addresses, (std::set<ULONG>{Ip("10.0.1.1"), Ip("10.0.1.2")}));
  std::lock_guard<std::mutex> lock(client.mu);
  ASSERT_EQ(client.failures.size(), 1u);
  EXPECT_EQ(client.failures[0], (std::pair<int, std::string>{DNS_SERVER_FAILURE, "missing.example.test"}));
}

TEST_F(AddressIteratorTest, PendingFirstNameHoldsBackLaterOnes) {
  nettest::UdpPeer silentUpstream("127.0.0.9", 53);  // dnsmasq passes slow.test here; no answer comes
  ASSERT_TRUE(silentUpstream.bound);
  ASSERT_TRUE(iterator->Start("never.slow.test 10.0.0.9"));
  ASSERT_FALSE(silentUpstream.Receive().empty());
  ASSERT_TRUE(testsupport::WaitUntilIdle());  // the dotted answer is in by now
  EXPECT_EQ(Next().first, AddressIterator::kPending);
  EXPECT_TRUE(iterator->Waiting());
  iterator->Clear();
  EXPECT_EQ(Next().first, AddressIterator::kNone);
}


// The upstream's answer to a forwarded type A query: one address.
std::vector<unsigned char> AnswerOf(std::vector<unsigned char> query, ULONG address) {
  query[2] = 0x81;  // a response to a recursive query
  query[3] = 0x80;  // recursion available, no error
  query[7] = 1;     // one answer
  const unsigned char answer[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
  query.insert(query.end(), std::begin(answer), std::end(answer));
  for (int shift = 24; shift >= 0; shift -= 8) query.push_back((address >> shift) & 0xFF);
  return query;
}

// A client that ends the search from its callback (an owner closing inside
// the report of the first name) while the answer for a later name is being
// delivered: the iterator's lock is not held across the callback, so the
// answer's delivery ends and Clear, which waits for it, returns.
TEST_F(AddressIteratorTest, AClientThatClearsFromItsCallbackDoesNotWaitForever) {
  nettest::UdpPeer upstream("127.0.0.9", 53);  // dnsmasq passes slow.test here
  ASSERT_TRUE(upstream.bound);
  std::atomic<bool> cleared{false};
  bool once = false;
  client.onUpdated = [&] {
    if (std::exchange(once, true)) return;
    sockaddr_in from{};
    std::vector<unsigned char> query = upstream.Receive(testsupport::kGenerousWaitMs, &from);
    ASSERT_GT(query.size(), 12u);
    upstream.SendTo(AnswerOf(query, Ip("10.0.0.10")), ntohl(from.sin_addr.s_addr), ntohs(from.sin_port));
    // Off the pending list: the resolver is calling the iterator with it.
    ASSERT_TRUE(WaitFor([] { return dnsResolver->PendingCount() == 0; }));
    iterator->Clear();
    cleared = true;
  };
  ASSERT_TRUE(iterator->Start("10.0.0.9 later.slow.test"));
  if (!WaitFor([&] { return cleared.load(); })) {
    ADD_FAILURE() << "Clear inside the client's callback never returned (deadlock)";
    std::fflush(stdout);
    std::_Exit(1);  // the threads cannot be joined
  }
}

}  // namespace
