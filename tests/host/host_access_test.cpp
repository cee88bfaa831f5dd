// Who reaches the host, and from where: the host runs as its own process in
// a network namespace of this program's own, so that the embedded default's
// fixed inbound port is free.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/network_namespace.h"
#include "tests/support/wait.h"

namespace {

testsupport::OwnNetworkNamespace gNamespace;

using testsupport::ChildProcess;
using testsupport::WaitFor;

// A directory of the test's own, removed with it.
class TempDir {
 public:
  TempDir() {
    char dir[] = "/tmp/host_access_XXXXXX";
    if (mkdtemp(dir) != nullptr) path_ = dir;
  }
  ~TempDir() {
    if (!path_.empty()) std::system(("rm -rf " + path_).c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The local addresses (hex, as the kernel lists them) of the TCP sockets
// listening on `port` in the network namespace of process `pid`.
std::vector<std::string> ListeningOn(pid_t pid, unsigned port) {
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
  std::vector<std::string> out;
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    auto colon = local.find(':');
    if (state != "0A" || colon == std::string::npos) continue;
    if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) out.push_back(local.substr(0, colon));
  }
  return out;
}

// The embedded default's COM2 listens on 7102 at the host's listen address:
// loopback unless the host is told otherwise.
TEST(HostListenAddress, InboundPortsListenOnTheHostsListenAddress) {
  if (!testsupport::InOwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own";
  struct Case {
    std::vector<std::string> options;
    std::string address;  // as /proc/net/tcp shows it
  };
  const Case cases[] = {
      {{}, "0100007F"},
      {{"--listen-address", "0.0.0.0"}, "00000000"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::vector<std::string> argv{COMSTRAND_HOST, "--socket", dir.path() + "/host.sock", "--pty-dir",
                                  dir.path() + "/ports"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    ChildProcess host(argv);
    // COM2 listens while it is open.
    ASSERT_TRUE(testsupport::WaitForPath(dir.path() + "/ports/COM2"));
    int port = open((dir.path() + "/ports/COM2").c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(port, 0);
    ASSERT_TRUE(WaitFor([&] { return !ListeningOn(host.Pid(), 7102).empty(); })) << c.address;
    EXPECT_EQ(ListeningOn(host.Pid(), 7102), std::vector<std::string>{c.address});
    close(port);
    EXPECT_EQ(host.Stop(), 0);
  }
}

}  // namespace
