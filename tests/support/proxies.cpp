/*
 * Starts proxy programs as child processes and tells when they can be used. Each Start function
 * writes what its proxy needs into the caller's directory, builds a command line and hands it to
 * ProxyPeer, which launches it and polls until the port listens or the wait runs out. A start that
 * fails still yields an object, so callers must check Ready before connecting. The directory must
 * exist beforehand and is not removed here; the log files in it can be read back with FileText.
 */
#include "tests/support/proxies.h"

#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>

#include "tests/support/loopback.h"
#include "tests/support/wait.h"

namespace testsupport {

ProxyPeer::ProxyPeer(const std::vector<std::string>& argv, unsigned short port) {
  // The proxy's own children outlive it briefly; they come back here to be reaped.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  process_ = std::make_unique<ChildProcess>(argv);
  // Ready once its socket listens, seen without connecting: a probe that
  // came before the listener could leave from the port itself and meet
  // itself there, a connection that succeeds with no proxy behind it.
  ready_ = process_->Started() && WaitFor([&] { return Listening(port); });
}

ProxyPeer::~ProxyPeer() {
  // waitpid gives a positive number for a child just reaped and 0 while children still run, and
  // both keep the loop polling; it gives -1 once no child is left, which ends the wait. The first
  // argument -1 means any child of this process, so one that has nothing to do with the proxy also
  // prolongs the wait, up to 2 seconds.
  if (process_->Stop() != -1) WaitFor([] { return waitpid(-1, nullptr, WNOHANG) < 0; }, 2000);
}

std::string ProxyDirectory() {
  char dir[] = "/tmp/comstrand-proxy-XXXXXX";
  return mkdtemp(dir) != nullptr ? dir : "";
}

std::unique_ptr<ProxyPeer> StartDante(const std::string& dir, unsigned short port, const std::string& method) {
  // The stream is a temporary that is flushed and closed at the end of this statement, so the
  // configuration is complete on disk before danted is started.
  std::ofstream(dir + "/danted.conf") << "logoutput: " << dir << "/danted.log\n"
                                      << "internal: 127.0.0.1 port = " << port << "\n"
                                      << "external: 127.0.0.1\n"
                                      << "clientmethod: none\n"
                                      << "socksmethod: " << method << "\n"
                                      << "user.privileged: root\n"
                                      << "user.unprivileged: nobody\n"
                                      << "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
                                      << "socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  command: connect\n"
                                      << "  log: connect disconnect error\n}\n";
  // Without user names there are no accounts to look up, so danted runs directly, with no mount
  // namespace.
  if (method != "username") return std::make_unique<ProxyPeer>(std::vector<std::string>{"danted", "-f", dir + "/danted.conf"}, port);
  // chainuser's password is "s3cret".
  std::ofstream(dir + "/passwd") << "root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
                                 << "chainuser:x:4242:4242::/nonexistent:/usr/sbin/nologin\n";
  std::ofstream(dir + "/shadow") << "root:*:19000:0:99999:7:::\nnobody:*:19000:0:99999:7:::\n"
                                 << "chainuser:$6$chainsalt$C7EWefxnv96wTd1WXo5pkLRyXkrFJhGKPiHjyfCk1WpMMeFXcFcJLoa0j/"
                                    "q1/ppfN00KiRg0yd4vbCTNgNG/81:19000:0:99999:7:::\n";
  // The mounts are made inside the namespace that unshare -m creates, so the rest of the system
  // keeps its own account files. The && chain keeps danted from starting if a mount fails, and
  // exec puts danted in the shell's place, so the child process is the proxy itself.
  std::string script = "mount --bind " + dir + "/passwd /etc/passwd && mount --bind " + dir +
                       "/shadow /etc/shadow && exec danted -f " + dir + "/danted.conf";
  return std::make_unique<ProxyPeer>(std::vector<std::string>{"unshare", "-m", "sh", "-c", script}, port);
}

std::unique_ptr<ProxyPeer> StartTinyproxy(const std::string& dir, unsigned short port, unsigned short targetPort,
                                          bool basicAuth) {
  std::ofstream conf(dir + "/tinyproxy.conf");
  conf << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 10\nAllow 127.0.0.1\n"
       << "ConnectPort " << targetPort << "\nLogFile \"" << dir << "/tinyproxy.log\"\nLogLevel Info\n";
  if (basicAuth) conf << "BasicAuth chainuser s3cret\n";
  // Closed explicitly because conf lives until the function returns; without this tinyproxy could
  // start while the text was still in the stream's buffer.
  conf.close();
  return std::make_unique<ProxyPeer>(std::vector<std::string>{"tinyproxy", "-d", "-c", dir + "/tinyproxy.conf"}, port);
}

std::unique_ptr<ProxyPeer> StartMicrosocks(const std::string& dir, unsigned short port, const std::string& user,
                                           const std::string& password) {
  // The user and password are the test's own words, not outside input.
  std::string line = "exec microsocks -i 127.0.0.1 -p " + std::to_string(port) + " -u '" + user + "' -P '" + password +
                     "' >" + dir + "/microsocks.log 2>&1";
  return std::make_unique<ProxyPeer>(std::vector<std::string>{"sh", "-c", line}, port);
}

std::string FileText(const std::string& path) {
  // A file that cannot be opened leaves the stream failed, the iterator equals the end at once,
  // and the result is empty.
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace testsupport
