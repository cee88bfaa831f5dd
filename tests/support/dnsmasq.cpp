// Starting dnsmasq from a temporary hosts file and waiting until it holds
// its port.
#include "tests/support/dnsmasq.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "tests/support/loopback.h"
#include "tests/support/wait.h"

namespace testsupport {

namespace {

// Whether a UDP socket of this network namespace is bound to port.
bool UdpBound(unsigned short port) {
  FILE* f = std::fopen("/proc/net/udp", "r");
  if (f == nullptr) return false;
  char line[512];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, f) != nullptr) {
    char local[64];
    if (std::sscanf(line, " %*u: %63s", local) != 1) continue;
    const char* colon = std::strrchr(local, ':');
    found = colon != nullptr && std::strtoul(colon + 1, nullptr, 16) == port;
  }
  std::fclose(f);
  return found;
}

}  // namespace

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
  // Ready once it holds port 53, seen in /proc/net: a probe that bound the
  // port itself could take it from dnsmasq in the moment it binds.
  ready_ = process_->Started() && WaitFor([] { return Listening(53) && UdpBound(53); });
}

Dnsmasq::~Dnsmasq() {
  process_.reset();
  if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
}

}  // namespace testsupport
