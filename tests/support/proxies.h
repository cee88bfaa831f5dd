// Real proxies on loopback for the tests, each started on a free port with a
// configuration in a directory of the test's own and ended with the object:
// dante (SOCKS v5 without or with RFC 1929 user name and password, and SOCKS
// v4), microsocks (SOCKS v5 with a user name and password), tinyproxy (HTTP
// CONNECT, optionally with Basic authorisation).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace testsupport {

// A proxy process; ready once it accepts connections on its port.
class ProxyPeer {
 public:
  ProxyPeer(const std::vector<std::string>& argv, unsigned short port);
  ~ProxyPeer();
  ProxyPeer(const ProxyPeer&) = delete;
  ProxyPeer& operator=(const ProxyPeer&) = delete;

  bool Ready() const { return ready_; }

 private:
  std::unique_ptr<ChildProcess> process_;
  bool ready_ = false;
};

// A fresh directory under /tmp for a proxy's files ("" when none can be made).
std::string ProxyDirectory();

// dante on 127.0.0.1:port, logging to dir/danted.log. method "none" or
// "username"; with "username" the user chainuser with the password "s3cret"
// is checked against a passwd and shadow file of the test's own, bound over
// the system's files in a mount namespace of the proxy's own.
std::unique_ptr<ProxyPeer> StartDante(const std::string& dir, unsigned short port, const std::string& method);

// tinyproxy on 127.0.0.1:port, CONNECT only to targetPort, logging to
// dir/tinyproxy.log; with basicAuth the user chainuser with "s3cret".
std::unique_ptr<ProxyPeer> StartTinyproxy(const std::string& dir, unsigned short port, unsigned short targetPort,
                                          bool basicAuth = true);

// microsocks on 127.0.0.1:port with the user and password given, logging
// every client's connection to dir/microsocks.log.
std::unique_ptr<ProxyPeer> StartMicrosocks(const std::string& dir, unsigned short port, const std::string& user,
                                           const std::string& password);

// The text of a file ("" when it cannot be read).
std::string FileText(const std::string& path);

}  // namespace testsupport
