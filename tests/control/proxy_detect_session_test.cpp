// The proxy detection session in a network namespace of the test's own,
// whose default route goes through a gateway address that runs a real
// proxy, with "WPAD" in a hosts file bound over the namespace's own view of
// /etc/hosts: dante (SOCKS v5 on 1080) is found at the gateway after the
// WPAD address refused every type; then tinyproxy (HTTPS on 8080) is found
// after SOCKS v5 and v4 failed there. Waits run on the manual clock.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <fstream>

#include "control/control_device.h"
#include "control/session_requests.h"
#include "net/dns_resolver.h"
#include "net/udp_socket.h"
#include "platform/io/manager.h"
#include "platform/reg/host.h"
#include "proxy_peers.h"
#include "session_client.h"
#include "session_driver.h"
#include "tests/support/loopback.h"
#include "tests/support/network_namespace.h"

testsupport::OwnNetworkNamespace ownNamespace(true);

namespace {

using namespace sessiontest;
using namespace testsupport;

constexpr char kGateway[] = "10.77.0.1";

class ProxyDetectTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!InOwnNetworkNamespace()) return;
    // The default route goes through the gateway on a link of its own; the
    // gateway's address then becomes one of this namespace's, where the
    // proxies listen.
    namespaceReady_ =
        std::system(("ip link add gw0 type veth peer name gw1 && ip addr add 10.77.0.2/24 dev gw0 && "
                     "ip link set gw0 up && ip link set gw1 up && ip route add default via " + std::string(kGateway) +
                     " dev gw0 && ip addr add " + kGateway + "/32 dev lo").c_str()) == 0;
    // "WPAD" names a loopback address where nothing listens.
    char hosts[] = "/tmp/comstrand-hosts-XXXXXX";
    int fd = mkstemp(hosts);
    if (fd >= 0) close(fd);
    std::ofstream(hosts) << "127.0.0.1 localhost\n127.0.0.2 WPAD\n";
    hostsPath_ = hosts;
    namespaceReady_ = namespaceReady_ && mount(hosts, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
  }
  static void TearDownTestSuite() {
    if (!hostsPath_.empty()) {
      umount("/etc/hosts");
      std::remove(hostsPath_.c_str());
    }
  }
  void SetUp() override {
    if (!namespaceReady_) GTEST_SKIP() << "no network namespace of the test's own";
    dir_ = TempDir();
    ASSERT_FALSE(dir_.empty());
    platform::reg::Clear();
    std::string error;
    char port[16];
    std::snprintf(port, sizeof port, "%08x", target_.port);
    ASSERT_TRUE(platform::reg::LoadText(
        "Windows Registry Editor Version 5.00\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion]\n"
        "\"SystemRoot\"=\"C:\\\\Windows\"\n"
        "[HKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\Zorvane\\Comstrand\\4.0]\n"
        "\"ProxyTestHostName\"=\"127.0.0.1\"\n"
        "\"ProxyTestHostPort\"=dword:" + std::string(port) + "\n",
        "detect.reg", &error))
        << error;
    platform::io::user::UseInProcess();
    ASSERT_EQ(platform::io::LoadDriver(&SessionDriverEntry, u"Detect", u"\\Registry\\Machine\\System\\Detect", &driver_),
              STATUS_SUCCESS);
    h_ = CreateFileA("\\\\.\\CSSerialProxy", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h_, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    if (driver_ != nullptr) {
      EXPECT_TRUE(platform::io::UnloadDriver(driver_).empty());
    }
    platform::reg::Clear();
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }
  std::vector<Record> Detect() {
    platform::clock::ManualScope manual;
    auto b = StartRecord(SESSION_PROXYDETECT);
    EXPECT_EQ(Ioctl(h_, b), 0u);
    ManualPacer pacer(1000);
    auto records = FetchUntilEnd(h_, [&](bool progressed) { pacer(progressed); });
    EXPECT_EQ(Stop(h_), 0u);
    return records;
  }
  // The proxy types tried, in order, from the proxy pipe's start records.
  static std::vector<std::string> Attempts(const std::vector<Record>& records) {
    std::vector<std::string> types;
    for (const Record& r : records)
      if (r.code == 0x50001) types.push_back(r.text);
    return types;
  }

  static bool namespaceReady_;
  static std::string hostsPath_;
  LoopbackListener target_;
  std::string dir_;
  PDRIVER_OBJECT driver_ = nullptr;
  HANDLE h_ = INVALID_HANDLE_VALUE;
};
bool ProxyDetectTest::namespaceReady_ = false;
std::string ProxyDetectTest::hostsPath_;

TEST_F(ProxyDetectTest, DanteAtTheGatewayAnswersAfterTheWpadAddressRefused) {
  if (!HaveProgram("danted")) GTEST_SKIP() << "danted missing";
  auto dante = StartDante(dir_, kGateway, 1080, "none");
  ASSERT_TRUE(dante->Ready());
  auto records = Detect();
  const Record* wpad = Find(records, 0x30006);
  ASSERT_NE(wpad, nullptr) << Codes(records);
  EXPECT_EQ(wpad->value, 0x7F000002);
  const Record* gateway = Find(records, 0x40005);
  ASSERT_NE(gateway, nullptr) << Codes(records);
  EXPECT_EQ(gateway->value, 0x0A4D0001);
  // Three types at the WPAD address, then SOCKS v5 at the gateway ends it.
  EXPECT_EQ(Attempts(records), (std::vector<std::string>{"SOCKS v5", "SOCKS v4", "HTTPS", "SOCKS v5"})) << Codes(records);
  EXPECT_TRUE(Has(records, 0x50015)) << Codes(records);
  EXPECT_FALSE(Has(records, 0x58012)) << Codes(records);
  EXPECT_EQ(records.back().code, 0x7fff);
  int accepted = target_.Accept(kGenerousWaitMs);
  EXPECT_GE(accepted, 0);
  if (accepted >= 0) close(accepted);
}

TEST_F(ProxyDetectTest, TinyproxyAtTheGatewayAnswersOnItsOwnPort) {
  if (!HaveProgram("tinyproxy")) GTEST_SKIP() << "tinyproxy missing";
  auto tinyproxy = StartTinyproxy(dir_, kGateway, 8080, target_.port, false);
  ASSERT_TRUE(tinyproxy->Ready());
  auto records = Detect();
  auto attempts = Attempts(records);
  ASSERT_EQ(attempts.size(), 6u) << Codes(records);
  EXPECT_EQ(attempts.back(), "HTTPS");
  EXPECT_TRUE(Has(records, 0x50015)) << Codes(records);
  EXPECT_FALSE(Has(records, 0x58012)) << Codes(records);
  EXPECT_EQ(records.back().code, 0x7fff);
}

TEST_F(ProxyDetectTest, NoProxyAnywhereEndsWhenTheCandidatesAreExhausted) {
  auto records = Detect();
  EXPECT_EQ(Attempts(records).size(), 6u) << Codes(records);
  EXPECT_TRUE(Has(records, 0x58012)) << Codes(records);
  EXPECT_EQ(records.back().code, 0x7fff);
}

}  // namespace
