// `ports`: replaces the host's port list with exactly the given ports and
// says what changed, from the device links before and after: a port made
// (a new device), enabled again (its device was there, disabled) or
// disabled (left out; its unit key is deleted, the device stays).
#include <cstdio>
#include <map>
#include <set>

#include "control/control_requests.h"
#include "host/tool/command.h"
#include "host/tool/control.h"
#include "host/tool/output.h"
#include "platform/io/user.h"

namespace {

constexpr ULONG kNamesOffset = 16;

const tool::Command& Self() { return *tool::FindCommand("ports"); }

struct Devices {
  std::set<std::string> devices;         // "\Device\CSSerial4"
  std::map<ULONG, std::string> links;    // 5 -> "\Device\CSSerial4"
};

// False with GetLastError() set when the host could not be asked.
bool Snapshot(Devices* d) {
  const auto names = platform::io::user::ListDevices();
  if (GetLastError() != ERROR_SUCCESS) return false;
  for (auto& [name, target] : names) {
    if (target.empty()) {
      d->devices.insert(name);
      continue;
    }
    size_t slash = name.rfind('\\');
    ULONG n = tool::ComNumber(slash == std::string::npos ? name : name.substr(slash + 1));
    if (n != 0) d->links[n] = target;
  }
  return true;
}

int Run(const tool::Arguments& args) {
  if (args.empty()) return tool::UsageError(Self(), "needs the ports to keep, e.g. COM1 COM3");
  std::set<ULONG> wanted;
  std::string names;
  for (const std::string& word : args) {
    ULONG n = tool::ComNumber(word);
    if (n == 0) return tool::UsageError(Self(), "not a port name: " + word);
    if (wanted.insert(n).second) names += tool::ComName(n) + '\0';
  }
  tool::Device control;
  if (!tool::OpenControl(&control)) return tool::kExitFailed;
  Devices before, after;
  if (!Snapshot(&before)) return tool::Fail("listing the devices", GetLastError());
  std::vector<UCHAR> request(ConfigureLength(CONFIGURE_PORTLIST), 0), none;
  tool::Put32(request.data() + 8, CONFIGURE_PORTLIST);
  std::copy(names.begin(), names.end(), request.begin() + kNamesOffset);
  if (!control.Control(CTLIOCTL_CONFIGURE, request, &none))
    return tool::ControlFailure("changing the port list", GetLastError());
  // The list was changed: a host lost now leaves what it made of it unknown.
  if (!Snapshot(&after)) return tool::Fail("the port list was sent, but what it changed is unknown", GetLastError());

  int code = tool::kExitOk;
  bool changed = false;
  for (ULONG n : wanted) {
    auto link = after.links.find(n);
    if (link == after.links.end()) {
      code = tool::FailWith("not made: " + tool::ComName(n) + " (the host's event log says why)");
    } else if (!before.links.count(n)) {
      std::printf("%s: %s\n", before.devices.count(link->second) ? "enabled" : "made", tool::ComName(n).c_str());
      changed = true;
    } else {
      std::printf("kept: %s\n", tool::ComName(n).c_str());
    }
  }
  for (auto& [n, target] : before.links) {
    if (!after.links.count(n)) {
      std::printf("disabled: %s\n", tool::ComName(n).c_str());
      changed = true;
    }
  }
  if (!changed && code == tool::kExitOk) std::printf("no change\n");
  return code;
}

const tool::Registration kPorts{{
    .name = "ports",
    .synopsis = "ports COMn...",
    .summary = "replaces the port list with exactly these ports; says what was made, enabled and disabled",
    .help = "The ports named become the host's port list: a port that is new gets a device and its\n"
            "unit key under the service's Devices\\CSSerial key; a port that was disabled is enabled\n"
            "again with its settings; every other port is disabled and its unit key deleted. Each\n"
            "port's settings stay under ...\\Comstrand\\Ports\\COMn. Prints one line per port:\n"
            "\n"
            "  made: COM5\n"
            "  kept: COM1\n"
            "  disabled: COM2\n"
            "\n"
            "For the host's administrators. Exit status 1 when a port could not be made.\n",
    .run = Run,
}};

}  // namespace
