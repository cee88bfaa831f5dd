// Running a test or benchmark program inside a network namespace of its own
// whose loopback is up, so it may hold fixed ports such as 53: before main,
// the program re-executes itself once under unshare. Where no namespace can
// be made it runs as it is, and InOwnNetworkNamespace is false (what needs
// the namespace then skips).
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// ownMounts: also a mount namespace, for bind mounts over system files.
void EnterOwnNetworkNamespace(bool ownMounts = false);

bool InOwnNetworkNamespace();

// The command line that runs argv in a network namespace of its own whose
// loopback is up; argv as it is where no namespace can be made.
std::vector<std::string> WithOwnNetworkNamespace(const std::vector<std::string>& argv);

// Inside a namespace of the program's own: gives it an IPv4 address beside
// loopback (once per program), for peers such as ser2net that look their
// address up with AI_ADDRCONFIG, which wants one. True when it is there.
bool AddIpv4AddressBesideLoopback();

// A program that needs its own namespace defines one of these at namespace
// scope; it runs before main.
struct OwnNetworkNamespace {
  explicit OwnNetworkNamespace(bool ownMounts = false) { EnterOwnNetworkNamespace(ownMounts); }
};

}  // namespace testsupport
