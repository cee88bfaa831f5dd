// Starting dnsmasq from a temporary hosts file and waiting until it holds
// its port.
#include "tests/support/dnsmasq.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "tests/support/wait.h"

namespace testsupport {

Dnsmasq::Dnsmasq(const std::vector<std::string>& options, const std::string& hosts) {
  char dir[] = "/tmp/comstrand-dnsmasq-XXXXXX";
  if (mkdtemp(dir) == nullptr) return;
  dir_ = dir;
  const std::string hostsPath = dir_ + "/hosts";
  std::ofstream(hostsPath) << hosts;
  std::vector<std::string> args = {"dnsmasq",         "--keep-in-foreground", "--no-resolv", "--no-hosts",
                                   "--no-poll",       "--bind-interfaces",    "--listen-address=127.0.0.1",
                                   "--port=53",       "--user=root",          "--group=root",
                                   "--pid-file",      "--log-facility=/dev/null",
                                   "--addn-hosts=" + hostsPath};
  args.insert(args.end(), options.begin(), options.end());
  process_ = std::make_unique<ChildProcess>(args);
  // Ready once it holds port 53: a bind to the same address and port fails.
  ready_ = process_->Started() && WaitFor([] {
             int fd = socket(AF_INET, SOCK_DGRAM, 0);
             sockaddr_in sa{};
             sa.sin_family = AF_INET;
             sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
             sa.sin_port = htons(53);
             bool taken = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0;
             close(fd);
             return taken;
           });
}

Dnsmasq::~Dnsmasq() {
  process_.reset();
  if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
}

}  // namespace testsupport
