// Host routes and the interface part of the resolver configuration, inside a
// network namespace of the test's own with two interfaces (veth pairs) whose default
// routes have the metrics 25 and 10.
#include "net/host_routes.h"

#include <net/if.h>

#include <cstdio>
#include <fstream>

#include "net/dns_resolver.h"
#include "net/ip_tables.h"
#include "net_test_support.h"
#include "platform/netio/netio.h"
#include "platform/reg/host.h"

namespace {

testsupport::OwnNetworkNamespace ownNamespace;
using nettest::Ip;

std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
  pclose(p);
  return out;
}

ULONG Net(const char* dotted) { return inet_addr(dotted); }

// The overlay rows of the route table, as "destination/prefix via gateway".
std::vector<std::string> OwnRoutes() {
  std::vector<std::string> out;
  MIB_IPFORWARD_TABLE2* table = nullptr;
  if (!NT_SUCCESS(GetIpForwardTable2(AF_INET_FAMILY, &table))) return out;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IPFORWARD_ROW2& r = table->Table[i];
    if (r.Protocol != MIB_IPPROTO_NETMGMT) continue;
    in_addr d{r.DestinationPrefix.Prefix.sin_addr}, g{r.NextHop.sin_addr};
    std::string dest = inet_ntoa(d);
    out.push_back(dest + "/" + std::to_string(r.DestinationPrefix.PrefixLength) + " via " + inet_ntoa(g));
  }
  FreeMibTable(table);
  return out;
}

class HostRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::InOwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own";
    static bool made = false;
    if (!made) {
      made = true;
      ASSERT_EQ(std::system("ip link add d0 type veth peer name d0p && ip link set d0p up && "
                            "ip addr add 10.9.0.2/24 dev d0 && ip link set d0 up && "
                            "ip link add d1 type veth peer name d1p && ip link set d1p up && "
                            "ip addr add 10.8.0.2/24 dev d1 && ip link set d1 up && "
                            "ip route add default via 10.9.0.1 metric 25 && "
                            "ip route add default via 10.8.0.1 metric 10"),
                0);
    }
    platform::netio::ClearOverlay();
    machine = Shell("ip -4 route show table all");
  }
  void TearDown() override {
    if (testsupport::InOwnNetworkNamespace()) {
      EXPECT_EQ(Shell("ip -4 route show table all"), machine);  // never changed
    }
  }
  std::string machine;
};

TEST_F(HostRoutesTest, PrefixLengthToMask) {
  ULONG mask = 1;
  EXPECT_EQ(PrefixLengthToMask(24, &mask), STATUS_SUCCESS);
  EXPECT_EQ(mask, Net("255.255.255.0"));
  EXPECT_EQ(PrefixLengthToMask(0, &mask), STATUS_SUCCESS);
  EXPECT_EQ(mask, 0u);
  EXPECT_EQ(PrefixLengthToMask(33, &mask), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(PrefixLengthToMask(8, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(HostRoutesTest, SharedRouteThroughTheBestDefaultRoute) {
  RouteUpdater updater;
  updater.QueueUpdate(Ip("203.0.113.5"), true);
  updater.QueueUpdate(Ip("203.0.113.5"), true);  // a second connection only counts
  updater.QueueUpdate(Ip("10.9.0.7"), true);     // on a directly attached subnet: none needed
  updater.Drain();
  EXPECT_EQ(OwnRoutes(), std::vector<std::string>{"203.0.113.5/32 via 10.8.0.1"});
  updater.QueueUpdate(Ip("203.0.113.5"), false);
  updater.Drain();
  EXPECT_EQ(OwnRoutes().size(), 1u);  // still used by the second
  updater.QueueUpdate(Ip("203.0.113.5"), false);
  updater.Drain();
  EXPECT_TRUE(OwnRoutes().empty());
}

TEST_F(HostRoutesTest, UnloadTakesEveryOwnRoute) {
  {
    RouteUpdater updater;
    updater.QueueUpdate(Ip("198.51.100.1"), true);
    updater.QueueUpdate(Ip("198.51.100.2"), true);
    updater.Drain();
    EXPECT_EQ(OwnRoutes().size(), 2u);
  }
  EXPECT_TRUE(OwnRoutes().empty());
  EXPECT_EQ(platform::netio::OverlayCount(), 0u);
}

TEST_F(HostRoutesTest, OnlyOwnRoutesAreDeleted) {
  // Another route to the same destination that this driver did not make.
  MIB_IPFORWARD_ROW2 foreign;
  InitializeIpForwardEntry(&foreign);
  foreign.DestinationPrefix.Prefix = {AF_INET_FAMILY, 0, Net("198.51.100.9")};
  foreign.DestinationPrefix.PrefixLength = 32;
  foreign.NextHop = {AF_INET_FAMILY, 0, Net("10.9.0.1")};
  foreign.InterfaceIndex = if_nametoindex("d0");
  foreign.Protocol = MIB_IPPROTO_NETMGMT;
  ASSERT_EQ(CreateIpForwardEntry2(&foreign), STATUS_SUCCESS);
  {
    RouteUpdater updater;
    updater.QueueUpdate(Ip("198.51.100.9"), true);  // covered by the foreign route: nothing added
    updater.QueueUpdate(Ip("198.51.100.9"), false);
    updater.Drain();
  }
  EXPECT_EQ(OwnRoutes(), std::vector<std::string>{"198.51.100.9/32 via 10.9.0.1"});
  IPRouteTable routes;
  EXPECT_TRUE(routes.DeleteRoute(Net("198.51.100.9"), Net("255.255.255.255"), Net("10.8.0.1"), if_nametoindex("d1")));
  EXPECT_EQ(OwnRoutes().size(), 1u);  // a different gateway: not ours to delete
  // The machine's own routes cannot be deleted through the overlay.
  MIB_IPFORWARD_ROW2 machineDefault;
  InitializeIpForwardEntry(&machineDefault);
  machineDefault.DestinationPrefix.Prefix = {AF_INET_FAMILY, 0, 0};
  machineDefault.NextHop = {AF_INET_FAMILY, 0, Net("10.8.0.1")};
  machineDefault.InterfaceIndex = if_nametoindex("d1");
  EXPECT_EQ(DeleteIpForwardEntry2(&machineDefault), STATUS_ACCESS_DENIED);
}

// ---- name servers of the interfaces ----------------------------------------------

void LoadRegistry(const std::string& sections) {
  platform::reg::Clear();
  std::string error;
  ASSERT_TRUE(platform::reg::LoadText("Windows Registry Editor Version 5.00\n" + sections, "t.reg", &error)) << error;
}

std::vector<ULONG> Servers(DNSResolver& r) {
  std::vector<ULONG> out;
  for (ULONG i = 0; i < r.ServerCount(); ++i) out.push_back(r.ServerAt(i));
  return out;
}

const char kParameters[] = "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Tcpip\\Parameters]\n";
const char kInterfaces[] = "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces";

TEST_F(HostRoutesTest, NameServersFollowTheInterfacesByMetric) {
  LoadRegistry(std::string(kParameters) + "\"NameServer\"=\"10.0.0.53\"\n" + kInterfaces + "\\{a}]\n" +
               "\"IPAddress\"=\"10.9.0.2\"\n\"NameServer\"=\"10.9.0.53, 300 10.9.0.54\"\n" + kInterfaces +
               "\\{b}]\n" + "\"DhcpIPAddress\"=\"10.8.0.2\"\n\"DhcpNameServer\"=\"10.8.0.53\"\n");
  DNSResolver resolver;
  resolver.LoadNameServers();
  // d1 (metric 10) first; "300" is no address and is skipped.
  EXPECT_EQ(Servers(resolver), (std::vector<ULONG>{Ip("10.8.0.53"), Ip("10.9.0.53"), Ip("10.9.0.54")}));
}

TEST_F(HostRoutesTest, ParametersThenForcedServers) {
  LoadRegistry(std::string(kParameters) + "\"NameServer\"=\"10.0.0.53\"\n\"SearchList\"=\"a,b, c\"\n");
  {
    DNSResolver resolver;
    resolver.LoadNameServers();
    EXPECT_EQ(Servers(resolver), std::vector<ULONG>{Ip("10.0.0.53")});
    ASSERT_EQ(resolver.SuffixCount(), 4u);
    EXPECT_STREQ(resolver.SuffixAt(2), "");
    EXPECT_STREQ(resolver.SuffixAt(3), "c");
  }
  LoadRegistry(std::string(kParameters) + "\"NameServer\"=\"10.0.0.53\"\n" +
               "[HKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\Zorvane\\Comstrand\\4.0]\n" +
               "\"ForceNameServer\"=\"10.0.0.1, 10.0.0.2\"\n");
  DNSResolver resolver;
  resolver.LoadNameServers();
  EXPECT_EQ(Servers(resolver), (std::vector<ULONG>{Ip("10.0.0.1"), Ip("10.0.0.2")}));
}

TEST_F(HostRoutesTest, HostFillsTheSettingsFromItsResolverConfiguration) {
  platform::reg::Clear();
  char path[] = "/tmp/comstrand-resolv-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream(path) << "# comment\nnameserver 10.0.0.7\nnameserver ::1\nnameserver 10.0.0.8\nsearch x.test y.test\n";
  ASSERT_TRUE(platform::netio::FillTcpipSettingsFrom(path));
  std::remove(path);
  DNSResolver resolver;
  resolver.LoadNameServers();
  EXPECT_EQ(Servers(resolver), (std::vector<ULONG>{Ip("10.0.0.7"), Ip("10.0.0.8")}));
  ASSERT_EQ(resolver.SuffixCount(), 2u);
  EXPECT_STREQ(resolver.SuffixAt(1), "y.test");
}

}  // namespace
