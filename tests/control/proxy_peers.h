// Real proxies for the session tests, each on an address and port the test
// chooses, with its configuration in a temporary directory: dante (SOCKS v5
// with or without user name and password, SOCKS v4), microsocks (SOCKS v5
// with user name and password) and tinyproxy (HTTP CONNECT with Basic
// authorisation). Ready once it accepts connections.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/wait.h"

namespace sessiontest {

// Whether something accepts connections on address:port now.
inline bool Accepts(const std::string& address, unsigned short port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

class ProxyPeer {
 public:
  ProxyPeer(const std::vector<std::string>& argv, const std::string& address, unsigned short port) {
    // The proxy's own children outlive it briefly; they come back here to be reaped.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    process_ = std::make_unique<testsupport::ChildProcess>(argv, testsupport::ChildProcess::Output::kDiscard);
    ready_ = process_->Started() && testsupport::WaitFor([&] { return Accepts(address, port); });
  }
  ~ProxyPeer() {
    if (process_->Stop() != -1) testsupport::WaitFor([] { return waitpid(-1, nullptr, WNOHANG) < 0; }, 2000);
  }
  bool Ready() const { return ready_; }

 private:
  std::unique_ptr<testsupport::ChildProcess> process_;
  bool ready_ = false;
};

inline std::string TempDir() {
  char dir[] = "/tmp/comstrand-sessions-XXXXXX";
  return mkdtemp(dir) != nullptr ? dir : "";
}

// method "none" or "username" (user "chainuser", password "s3cret", checked
// against passwd and shadow files of the test's own bound over the
// system's in a mount namespace of the proxy's own).
inline std::unique_ptr<ProxyPeer> StartDante(const std::string& dir, const std::string& address, unsigned short port,
                                             const std::string& method) {
  std::ofstream(dir + "/danted.conf") << "logoutput: " << dir << "/danted.log\n"
                                      << "internal: " << address << " port = " << port << "\n"
                                      << "external: 127.0.0.1\n"
                                      << "clientmethod: none\n"
                                      << "socksmethod: " << method << "\n"
                                      << "user.privileged: root\n"
                                      << "user.unprivileged: nobody\n"
                                      << "client pass {\n  from: 0.0.0.0/0 to: 0.0.0.0/0\n}\n"
                                      << "socks pass {\n  from: 0.0.0.0/0 to: 0.0.0.0/0\n  command: connect\n}\n";
  using Strings = std::vector<std::string>;
  if (method != "username")
    return std::make_unique<ProxyPeer>(Strings{"danted", "-f", dir + "/danted.conf"}, address, port);
  std::ofstream(dir + "/passwd") << "root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
                                 << "chainuser:x:4242:4242::/nonexistent:/usr/sbin/nologin\n";
  std::ofstream(dir + "/shadow") << "root:*:19000:0:99999:7:::\nnobody:*:19000:0:99999:7:::\n"
                                 << "chainuser:$6$chainsalt$C7EWefxnv96wTd1WXo5pkLRyXkrFJhGKPiHjyfCk1WpMMeFXcFcJLoa0j/"
                                    "q1/ppfN00KiRg0yd4vbCTNgNG/81:19000:0:99999:7:::\n";
  std::string script = "mount --bind " + dir + "/passwd /etc/passwd && mount --bind " + dir +
                       "/shadow /etc/shadow && exec danted -f " + dir + "/danted.conf";
  return std::make_unique<ProxyPeer>(Strings{"unshare", "-m", "sh", "-c", script}, address, port);
}

inline std::unique_ptr<ProxyPeer> StartMicrosocks(const std::string& address, unsigned short port,
                                                  const std::string& user, const std::string& password) {
  return std::make_unique<ProxyPeer>(
      std::vector<std::string>{"microsocks", "-i", address, "-p", std::to_string(port), "-u", user, "-P", password},
      address, port);
}

inline std::unique_ptr<ProxyPeer> StartTinyproxy(const std::string& dir, const std::string& address,
                                                 unsigned short port, unsigned short targetPort, bool basicAuth) {
  std::ofstream conf(dir + "/tinyproxy.conf");
  conf << "Port " << port << "\nListen " << address << "\nTimeout 30\nMaxClients 10\n"
       << "ConnectPort " << targetPort << "\nLogFile \"" << dir << "/tinyproxy.log\"\nLogLevel Info\n";
  if (basicAuth) conf << "BasicAuth chainuser s3cret\n";
  conf.close();
  return std::make_unique<ProxyPeer>(std::vector<std::string>{"tinyproxy", "-d", "-c", dir + "/tinyproxy.conf"},
                                     address, port);
}

}  // namespace sessiontest
