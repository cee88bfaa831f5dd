// The proxy test session through the control device against real proxies
// on loopback: dante (SOCKS v5 with and without user name, SOCKS v4),
// microsocks with user name and password and tinyproxy, each reaching a
// local target; a proxy that refuses the target, a proxy port where nothing
// listens, and a proxy given by name.
#include <gtest/gtest.h>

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

// The proxies listen on free ports; a network of its own keeps another
// test's peers from taking them between the choice and the bind.
testsupport::OwnNetworkNamespace ownNamespace;

namespace {

using namespace sessiontest;
using namespace testsupport;

struct Proxy {
  Proxy(std::string type, std::string host, USHORT port = 0, std::string login = "", std::string password = "")
      : type(std::move(type)), host(std::move(host)), port(port), login(std::move(login)), password(std::move(password)) {}
  std::string type, host;
  USHORT port;
  std::string login, password;
};

class ProxyTestSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir();
    ASSERT_FALSE(dir_.empty());
    platform::io::user::UseInProcess();
    ASSERT_EQ(platform::io::LoadDriver(&SessionDriverEntry, u"ProxyTest", u"\\Registry\\Machine\\System\\ProxyTest", &driver_),
              STATUS_SUCCESS);
    h_ = CreateFileA("\\\\.\\CSSerialProxy", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h_, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    EXPECT_TRUE(platform::io::UnloadDriver(driver_).empty());
    platform::reg::Clear();
    std::system(("rm -rf " + dir_).c_str());
  }
  // The test host is this machine, at the target's port.
  static void Settings(USHORT targetPort) {
    platform::reg::Clear();
    std::string error;
    ASSERT_TRUE(platform::reg::LoadText(
        "Windows Registry Editor Version 5.00\n"
        "[HKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\Zorvane\\Comstrand\\4.0]\n"
        "\"ProxyTestHostName\"=\"127.0.0.1\"\n"
        "\"ProxyTestHostPort\"=dword:" +
            [&] {
              char hex[16];
              std::snprintf(hex, sizeof hex, "%08x", targetPort);
              return std::string(hex);
            }() + "\n",
        "proxytest.reg", &error))
        << error;
  }
  std::vector<Record> Run(const Proxy& proxy, USHORT testPort = 0) {
    auto b = StartRecord(SESSION_PROXYTEST);
    Put16(b, 24, testPort);
    Put16(b, 26, proxy.port);
    PutText(b, 28, proxy.type);
    PutText(b, 44, proxy.host);
    PutText(b, 300, proxy.login);
    PutText(b, 556, proxy.password);
    EXPECT_EQ(Ioctl(h_, b), 0u);
    // The waits after a failed attempt pass on the manual clock.
    platform::clock::ManualScope manual;
    ManualPacer pacer(1000);
    auto records = FetchUntilEnd(h_, [&](bool progressed) { pacer(progressed); });
    EXPECT_EQ(Stop(h_), 0u);
    return records;
  }

  std::string dir_;
  PDRIVER_OBJECT driver_ = nullptr;
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

TEST_F(ProxyTestSessionTest, EachProxyKindReachesTheTarget) {
  if (!HaveProgram("danted") || !HaveProgram("microsocks") || !HaveProgram("tinyproxy"))
    GTEST_SKIP() << "danted, microsocks or tinyproxy missing";
  LoopbackListener target;
  Settings(target.port);
  struct Case {
    const char* what;
    std::function<std::unique_ptr<ProxyPeer>(USHORT)> start;
    Proxy proxy;
  } cases[] = {
      {"dante SOCKS v5", [&](USHORT p) { return StartDante(dir_, "127.0.0.1", p, "none"); },
       {"SOCKS v5", "127.0.0.1"}},
      {"dante SOCKS v5 with user", [&](USHORT p) { return StartDante(dir_, "127.0.0.1", p, "username"); },
       {"SOCKS v5", "127.0.0.1", 0, "chainuser", "s3cret"}},
      {"dante SOCKS v4", [&](USHORT p) { return StartDante(dir_, "127.0.0.1", p, "none"); },
       {"SOCKS v4", "127.0.0.1"}},
      {"microsocks with user", [&](USHORT p) { return StartMicrosocks("127.0.0.1", p, "micro", "pa55"); },
       {"SOCKS v5", "127.0.0.1", 0, "micro", "pa55"}},
      {"tinyproxy", [&](USHORT p) { return StartTinyproxy(dir_, "127.0.0.1", p, target.port, true); },
       {"HTTPS", "127.0.0.1", 0, "chainuser", "s3cret"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    USHORT port = FreePort();
    auto peer = c.start(port);
    ASSERT_TRUE(peer->Ready());
    c.proxy.port = port;
    auto records = Run(c.proxy);
    EXPECT_EQ(records.front().code, 1) << Codes(records);
    const Record* address = Find(records, 0x30006);
    ASSERT_NE(address, nullptr) << Codes(records);
    EXPECT_EQ(address->value, 0x7F000001);
    EXPECT_TRUE(Has(records, 0x50015)) << Codes(records);  // the proxy pipe: target connected
    // No step failure, no time-out: the session ended with the connection.
    for (LONG code : {0x58008, 0x58009, 0x5800d, 0x58013}) EXPECT_FALSE(Has(records, code)) << std::hex << code;
    EXPECT_EQ(records.back().code, 0x7fff);
    // The proxy pipe's report ends with its end record: nothing of it after
    // that (the tunnel's close is no part of the report).
    EXPECT_EQ(AfterItsFamilyEnded(records), nullptr) << Codes(records);
    int accepted = target.Accept(kGenerousWaitMs);
    EXPECT_GE(accepted, 0);
    if (accepted >= 0) close(accepted);
    // The password never appears in a record.
    for (const Record& r : records) {
      if (!c.proxy.password.empty()) {
        EXPECT_EQ(r.text.find(c.proxy.password), std::string::npos) << r.text;
      }
    }
  }
}

TEST_F(ProxyTestSessionTest, RefusalsAndBadProxiesAreReportedWithTheirCodes) {
  if (!HaveProgram("danted")) GTEST_SKIP() << "danted missing";
  USHORT closedPort = FreePort();
  Settings(closedPort);
  USHORT port = FreePort();
  auto dante = StartDante(dir_, "127.0.0.1", port, "none");
  ASSERT_TRUE(dante->Ready());

  // The proxy answers but the target refuses: the SOCKS refusal, then the end.
  auto refused = Run(Proxy{"SOCKS v5", "127.0.0.1", port});
  EXPECT_TRUE(Has(refused, 0x5800F)) << Codes(refused);
  EXPECT_FALSE(Has(refused, 0x58013)) << Codes(refused);
  EXPECT_EQ(refused.back().code, 0x7fff);
  EXPECT_EQ(AfterItsFamilyEnded(refused), nullptr) << Codes(refused);

  // Nothing listens at the proxy's port.
  auto nobody = Run(Proxy{"SOCKS v5", "127.0.0.1", FreePort()});
  EXPECT_TRUE(Has(nobody, 0x58008)) << Codes(nobody);
  EXPECT_EQ(nobody.back().code, 0x7fff);

  // Only dotted addresses name a proxy: a name, a part above 255 or three
  // parts leave address 0, which is never dialled.
  for (const char* host : {"proxy.example", "300.1.1.1", "1.2.3"}) {
    auto bad = Run(Proxy{"SOCKS v5", host, port});
    const Record* r = Find(bad, 0x58008);
    ASSERT_NE(r, nullptr) << host << ": " << Codes(bad);
    EXPECT_EQ(r->value, -7) << host;
    EXPECT_FALSE(Has(bad, 0x50001)) << host << ": " << Codes(bad);
  }

  // An unknown type name.
  auto unknown = Run(Proxy{"SOCKS v9", "127.0.0.1", port});
  EXPECT_TRUE(Has(unknown, 0x5800d)) << Codes(unknown);
  EXPECT_EQ(Find(unknown, 0x5800d)->text, "SOCKS v9");
}

TEST_F(ProxyTestSessionTest, WrongSizeOrASecondStartIsRefused) {
  Settings(80);
  auto b = StartRecord(SESSION_PROXYTEST);
  Put32(b, 0, 815);
  EXPECT_EQ(Ioctl(h_, b), static_cast<DWORD>(ERROR_NO_SYSTEM_RESOURCES));
  EXPECT_EQ(Fetch(h_).code, -2);  // nothing listed

  // The record that names its target: its size field and its length agree,
  // or it is refused before the session reads past the 816 bytes.
  Put32(b, 0, kAutoConfigStartProxyTestNamed);
  EXPECT_EQ(Ioctl(h_, b), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  std::vector<UCHAR> named(kAutoConfigStartProxyTestNamed, 0);
  std::copy(b.begin(), b.end(), named.begin());
  Put32(named, 0, kAutoConfigStartProxyTest);
  EXPECT_EQ(Ioctl(h_, named), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(Fetch(h_).code, -2);
}

}  // namespace
