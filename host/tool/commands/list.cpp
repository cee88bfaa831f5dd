// `list`: the devices of the host and the symbolic links to them.
#include <cstdio>

#include "host/tool/command.h"
#include "host/tool/output.h"
#include "platform/io/user.h"

namespace {

// Prints what ListDevices returns, in the order it arrives, after refusing arguments and
// connecting to the host. Failure is judged by the last error and not by an empty list, so it must
// be read before any other call can change it.
int Run(const tool::Arguments& args) {
  if (!args.empty()) return tool::UsageError(*tool::FindCommand("list"), "takes no arguments");
  if (!tool::ConnectToHost()) return tool::kExitFailed;
  const auto devices = platform::io::user::ListDevices();
  if (GetLastError() != ERROR_SUCCESS) return tool::Fail("listing the devices", GetLastError());
  for (auto& [name, target] : devices) {
    // An empty target marks a device itself; otherwise the entry is a link.
    if (target.empty()) std::printf("%s\n", name.c_str());
    else std::printf("%s -> %s\n", name.c_str(), target.c_str());
  }
  return tool::kExitOk;
}

const tool::Registration kList{{
    .name = "list",
    .synopsis = "list",
    .summary = "the host's devices and the links to them",
    .help = "Prints one device per line; a link shows its target (\"COM3 -> \\Device\\...\").\n",
    .run = Run,
}};

}  // namespace
