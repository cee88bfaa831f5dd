// Who reaches the host, and from where: the host runs as its own process in
// a network namespace of this program's own, so that the embedded default's
// fixed inbound port is free; clients run as other users.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <utility>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/reachable_programs.h"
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

// The output and exit code of a shell command.
std::pair<std::string, int> Shell(const std::string& command) {
  std::string out;
  int status = -1;
  if (FILE* f = popen((command + " 2>&1").c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, f)) out += buffer;
    status = pclose(f);
  }
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A host run as root with a port group and an administrator group: clients
// of other users open a COM port, through the socket and through its
// pseudo-terminal, when they are in either group, and are refused otherwise.
TEST(HostPortAccess, OnlyAdministratorsAndThePortGroupOpenThePorts) {
  if (!testsupport::InOwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own";
  if (geteuid() != 0 || !testsupport::HaveProgram("setpriv")) GTEST_SKIP() << "needs root and setpriv";
  TempDir dir;
  chmod(dir.path().c_str(), 0755);
  const std::string socket = dir.path() + "/host.sock", ports = dir.path() + "/ports";
  ChildProcess host({COMSTRAND_HOST, "--socket", socket, "--pty-dir", ports, "--port-group", "4711",
                     "--admin-group", "4712"});
  ASSERT_TRUE(testsupport::WaitForPath(ports + "/COM1"));

  struct stat st {};
  ASSERT_EQ(stat(ports.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(stat((ports + "/COM1").c_str(), &st), 0);  // the pseudo-terminal itself
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 4711u);
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  struct Case {
    const char* who;
    std::string groups;  // setpriv's
    bool served;
  };
  const Case cases[] = {
      {"a user in no group", "--clear-groups", false},
      {"a member of the port group", "--groups 4711", true},
      {"a member of the administrator group", "--groups 4712", true},
  };
  for (const Case& c : cases) {
    const std::string as = "setpriv --reuid 65534 --regid 65534 " + c.groups + " ";
    // IOCTL_SERIAL_GET_BAUD_RATE on COM1 through the socket.
    auto [out, code] =
        Shell(as + testsupport::ReachableCopy(COMSTRAND_TOOL) + " --socket " + socket + " ioctl COM1 0x1b0050 --out 4");
    EXPECT_EQ(code == 0, c.served) << c.who << ": " << out;
    if (!c.served) {
      // The refusal names the group, not a holder: nothing holds the port.
      EXPECT_NE(out.find("cannot open COM1: access denied: user nobody is not in the port group 4711"),
                std::string::npos)
          << c.who << ": " << out;
    }
  }
  // A pseudo-terminal has one group: the port group's (administrators
  // outside it use the socket).
  for (const Case& c : {cases[0], cases[1]}) {
    const std::string as = "setpriv --reuid 65534 --regid 65534 " + c.groups + " ";
    auto [out, code] = Shell(as + "/bin/sh -c 'exec 3<>" + ports + "/COM1'");
    EXPECT_EQ(code == 0, c.served) << c.who << ": " << out;
  }
  EXPECT_EQ(host.Stop(), 0);
}

// A host run by another user than root keeps its pseudo-terminals that
// user's, in the directory it was given, and says so at start.
TEST(HostPortAccess, AHostRunByAnotherUserKeepsItsOwnPseudoTerminals) {
  if (!testsupport::InOwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own";
  if (geteuid() != 0 || !testsupport::HaveProgram("setpriv")) GTEST_SKIP() << "needs root and setpriv";
  TempDir dir;
  chmod(dir.path().c_str(), 0755);
  // The user's own folder, as a host keeps its socket only in one.
  const std::string own = dir.path() + "/own", ports = own + "/ports", log = dir.path() + "/host.log";
  ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
  ASSERT_EQ(chown(own.c_str(), 65534, 65534), 0);
  ChildProcess host({"/bin/sh", "-c",
                     "exec setpriv --reuid 65534 --regid 65534 --clear-groups " + testsupport::ReachableCopy(COMSTRAND_HOST) +
                         " --socket " + own + "/host.sock --pty-dir " + ports + " 2>" + log});
  ASSERT_TRUE(testsupport::WaitForPath(ports + "/COM1")) << ReadText(log);
  const passwd* user = getpwuid(65534);  // named by name where it has one
  const std::string name = user != nullptr ? user->pw_name : "65534";
  EXPECT_NE(ReadText(log).find("running as user " + name + ", not root"), std::string::npos) << ReadText(log);
  struct stat st {};
  ASSERT_EQ(stat(ports.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat((ports + "/COM1").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(host.Stop(), 0);
}

}  // namespace
