// Re-executing the program under unshare, with the state passed on in
// COMSTRAND_NETNS: unset (not tried yet), "entering" (just re-executed),
// "inside", "failed" or "unavailable".
#include "tests/support/network_namespace.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace testsupport {

bool InOwnNetworkNamespace() {
  const char* v = std::getenv("COMSTRAND_NETNS");
  return v != nullptr && std::strcmp(v, "inside") == 0;
}

// Does its work across two runs of the program. The first finds no state, tries unshare and
// replaces itself through execvp; the second finds "entering", brings loopback up and records the
// outcome. Any other state returns at once, so child programs that inherit the variable do not
// enter again.
void EnterOwnNetworkNamespace(bool ownMounts) {
  const char* state = std::getenv("COMSTRAND_NETNS");
  if (state != nullptr) {
    if (std::strcmp(state, "entering") == 0) {
      setenv("COMSTRAND_NETNS", std::system("ip link set lo up") == 0 ? "inside" : "failed", 1);
    }
    return;
  }
  std::vector<std::string> flags;
  // An ordinary user may not make a network namespace directly; -r first makes a user namespace in
  // which the user is mapped to root.
  if (getuid() != 0) flags.push_back("-r");
  flags.push_back("-n");
  if (ownMounts) flags.push_back("-m");
  std::string probe = "unshare";
  for (const std::string& f : flags) probe += " " + f;
  probe += " true >/dev/null 2>&1";
  // Tried on the command true first, because once execvp has succeeded a failing unshare could no
  // longer return to this program.
  if (std::system(probe.c_str()) != 0) {
    setenv("COMSTRAND_NETNS", "unavailable", 1);
    return;
  }
  std::vector<std::string> args;
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  while (std::getline(cmdline, arg, '\0')) args.push_back(arg);
  char self[4096];
  // readlink adds no terminating zero, so one byte of the buffer is kept back for it.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0 || args.empty()) {
    setenv("COMSTRAND_NETNS", "unavailable", 1);
    return;
  }
  self[n] = '\0';
  std::vector<char*> argv{const_cast<char*>("unshare")};
  for (std::string& f : flags) argv.push_back(f.data());
  argv.push_back(const_cast<char*>("--"));
  argv.push_back(self);
  // Starts at 1 because self, the resolved path of the program, stands in for args[0].
  for (size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].data());
  argv.push_back(nullptr);
  // Set before execvp, since the new program inherits the environment as it is at that moment.
  setenv("COMSTRAND_NETNS", "entering", 1);
  execvp("unshare", argv.data());
  setenv("COMSTRAND_NETNS", "unavailable", 1);
}

bool AddIpv4AddressBesideLoopback() {
  if (!InOwnNetworkNamespace()) return false;
  // The static initialiser runs the commands once; later calls return the remembered result, where
  // a second "ip link add" would fail on the existing name.
  static const bool added = std::system("ip link add s0 type veth peer name s0p && ip link set s0p up && "
                                        "ip addr add 10.7.0.2/24 dev s0 && ip link set s0 up") == 0;
  return added;
}

std::vector<std::string> WithOwnNetworkNamespace(const std::vector<std::string>& argv) {
  std::vector<std::string> out{"unshare", "-n"};
  if (getuid() != 0) out.insert(out.begin() + 1, "-r");
  std::string probe;
  for (const std::string& a : out) probe += a + " ";
  if (std::system((probe + "true >/dev/null 2>&1").c_str()) != 0) return argv;
  // sh takes the first word after the script as $0 and the rest as $@, so argv runs with its words
  // intact, without being quoted into the script.
  out.insert(out.end(), {"--", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\""});
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

}  // namespace testsupport
