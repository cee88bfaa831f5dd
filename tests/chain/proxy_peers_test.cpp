// The proxy pipe over the real TCP socket against real proxies on loopback:
// dante for SOCKS v5 (without and with RFC 1929 user name and password) and
// SOCKS v4, tinyproxy for HTTP CONNECT with Basic authorisation. Each proxy
// is started by the test on a free port with a configuration written into a
// temporary directory; the target is a plain Linux socket on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "chain/proxy_pipe.h"
#include "chain_registry.h"
#include "chain_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/proxies.h"
#include "tests/support/network_namespace.h"
#include "core/password_scramble.h"
#include "core/scramble_settings.h"

// The proxies listen on free ports; a network of its own keeps another
// test's peers from taking them between the choice and the bind.
testsupport::OwnNetworkNamespace ownNamespace;

namespace {

using namespace chaintest;
using namespace testsupport;
using Strings = std::vector<std::string>;

// A port on 127.0.0.1 that refuses connections: bound and never listening.
// A port merely closed could be taken by a connection as its own port, and
// a connection from a port to that same port meets itself and succeeds.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size) == 0)
      port = ntohs(a.sin_port);
  }
  ~RefusingPort() { close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  USHORT port = 0;

 private:
  int fd_ = -1;
};

class ProxyPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = ProxyDirectory();
    ASSERT_FALSE(dir.empty());
    CreateMutexObject(mutex);
  }
  void TearDown() override {
    if (pipe != nullptr) {
      OnWorker([&] { pipe->Close(); });
      worker.Run([&] { delete pipe; });
    }
    DestroyMutexObject(mutex);
    std::system(("rm -rf " + dir).c_str());
  }
  void OnWorker(const std::function<void()>& fn) {
    worker.Run([&] {
      LockMutexObject(mutex);
      fn();
      UnlockMutexObject(mutex);
    });
  }
  void MakePipe() {
    OnWorker([&] {
      pipe = static_cast<ProxyPipe*>(proxySocketFactory->createStream(&owner, worker.Table(), &mutex));
      pipe->SetNotificationSink(&sink);
    });
  }
  // Connects to the target through the proxy; the owner's first outcome.
  std::string Connect(USHORT targetPort) {
    int r = 1;
    OnWorker([&] { r = pipe->ConnectTo("127.0.0.1", targetPort); });
    if (r != 0) return "result " + std::to_string(r);
    if (!WaitFor([&] { return !owner.Only("opened").empty(); })) return "no outcome";
    return owner.Only("opened").front();
  }
  // Data both ways through the tunnel.
  void Exchange(LoopbackListener& target) {
    int peer = target.Accept(kGenerousWaitMs);
    ASSERT_GE(peer, 0);
    int sent = 0;
    OnWorker([&] {
      pipe->ReceiveNotify(true, false);
      sent = pipe->Send("ping", 4);
    });
    ASSERT_EQ(sent, 4);
    // Read with a deadline: a tunnel that loses the bytes fails here instead
    // of holding the test until ctest gives up on it.
    std::string ping;
    EXPECT_TRUE(WaitFor([&] {
      char b[4];
      ssize_t n = recv(peer, b, sizeof b - ping.size(), MSG_DONTWAIT);
      if (n > 0) ping.append(b, size_t(n));
      return ping.size() >= 4 || n == 0;
    }));
    EXPECT_EQ(ping, "ping");
    ASSERT_EQ(send(peer, "pong", 4, 0), 4);
    std::string got;
    EXPECT_TRUE(WaitFor([&] {
      OnWorker([&] {
        char b[16];
        int n = pipe->Receive(b, sizeof b);
        if (n > 0) got.append(b, size_t(n));
      });
      return got.size() >= 4;
    }));
    EXPECT_EQ(got, "pong");
    close(peer);
  }
  bool Noted(const std::string& record) {
    for (const std::string& r : sink.Get())
      if (r == record) return true;
    return false;
  }

  std::string dir;
  TimerThread worker;
  Owner owner;
  Sink sink;
  MutexHolder mutex = nullptr;
  ProxyPipe* pipe = nullptr;
};

TEST_F(ProxyPeersTest, SocksThroughDante) {
  if (!HaveProgram("danted")) GTEST_SKIP() << "danted (Debian package dante-server) is not installed";
  LoadSettings("");
  struct {
    const char* name;
    const char* method;
    const char* type;
    const char* login;
    const char* password;
    bool targetListens;
    const char* outcome;
    const char* note;  // a notification the attempt must have posted
  } cases[] = {
      {"SOCKS v5 without authentication", "none", "SOCKS v5", "", "", true, "0", "50015/0/127.0.0.1"},
      {"SOCKS v5 with user name and password", "username", "SOCKS v5", "chainuser", "s3cret", true, "0", nullptr},
      {"SOCKS v5 with a wrong password", "username", "SOCKS v5", "chainuser", "wrong", true, "-2", "5800E/1/"},
      {"SOCKS v5 to a closed target port", "none", "SOCKS v5", "", "", false, "-12", "5800F/5/"},
      {"SOCKS v4", "none", "SOCKS v4", "chainuser", "", true, "0", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.method) == "username" && getuid() != 0) {
      std::printf("skipping \"%s\": the user name check needs a mount namespace (root)\n", c.name);
      continue;
    }
    USHORT port = FreePort();
    auto dante = StartDante(dir, port, c.method);
    ASSERT_TRUE(dante->Ready()) << "danted did not start; see " << dir << "/danted.log";
    LoopbackListener target;
    RefusingPort refusing;
    ASSERT_NE(refusing.port, 0);
    const USHORT targetPort = c.targetListens ? target.port : refusing.port;
    owner.Clear();
    sink.Clear();
    MakePipe();
    bool set = false;
    OnWorker([&] { set = pipe->SetProxy(true, c.type, "127.0.0.1", port, c.login, c.password); });
    ASSERT_TRUE(set);
    EXPECT_EQ(Connect(targetPort), c.outcome) << testing::PrintToString(owner.Get()) << "\ndanted.log:\n"
                                               << FileText(dir + "/danted.log");
    if (c.note != nullptr) {
      std::string note = c.note;
      if (note == "50015/0/127.0.0.1") note = "50015/" + std::to_string(targetPort) + "/127.0.0.1";
      EXPECT_TRUE(Noted(note)) << testing::PrintToString(sink.Get());
    }
    if (std::string(c.outcome) == "0") Exchange(target);
    for (const std::string& e : owner.Get()) {
      if (c.password[0] != '\0') {
        EXPECT_EQ(e.find(c.password), std::string::npos) << e;
      }
    }
    OnWorker([&] { pipe->Close(); });
    worker.Run([&] { delete pipe; });
    pipe = nullptr;
  }
}

TEST_F(ProxyPeersTest, HttpConnectThroughTinyproxyWithBasicAuthorisation) {
  if (!HaveProgram("tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed";
  char context[kScrambleContextSize];
  ReadProxyServerPasswordContext(context);
  struct {
    const char* name;
    const char* password;
    const char* outcome;
    const char* note;
  } cases[] = {
      {"right password", "s3cret", "0", nullptr},
      {"wrong password", "wrong", "-12", "5800F/401/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackListener target;
    USHORT port = FreePort();
    auto proxy = StartTinyproxy(dir, port, target.port);
    ASSERT_TRUE(proxy->Ready()) << "tinyproxy did not start";
    // The password as the tools store it: scrambled under the login.
    char scrambled[64];
    std::snprintf(scrambled, sizeof scrambled, "%s", c.password);
    ASSERT_TRUE(ScramblePassword(context, "chainuser", scrambled));
    LoadSettings("\"ProxyServerEnable\"=dword:00000001\n\"ProxyServerType\"=\"HTTPS\"\n"
                 "\"ProxyServerIP\"=\"127.0.0.1\"\n\"ProxyServerPort\"=dword:" +
                 [&] {
                   char hex[16];
                   std::snprintf(hex, sizeof hex, "%08x", port);
                   return std::string(hex);
                 }() +
                 "\n\"ProxyServerLogin\"=\"chainuser\"\n\"ProxyServerPassword\"=\"" + scrambled + "\"\n");
    owner.Clear();
    sink.Clear();
    MakePipe();
    EXPECT_EQ(Connect(target.port), c.outcome) << testing::PrintToString(owner.Get());
    if (c.note != nullptr) {
      EXPECT_TRUE(Noted(c.note)) << testing::PrintToString(sink.Get());
    }
    if (std::string(c.outcome) == "0") Exchange(target);
    for (const std::string& e : owner.Get()) EXPECT_EQ(e.find(c.password), std::string::npos) << e;
    OnWorker([&] { pipe->Close(); });
    worker.Run([&] { delete pipe; });
    pipe = nullptr;
  }
}

}  // namespace
