// comstrand-tool: a person's access to the devices of a running host.
//
//   comstrand-tool [--socket PATH] COMMAND [ARGUMENTS...]
//   comstrand-tool [--socket PATH] COMMAND --help
//
// The commands are in host/tool/commands/, one file each; this file picks
// one from the table, connects to the host's device socket for it and
// returns its exit status.
#include <cstdio>
#include <string>
#include <vector>

#include "host/host_paths.h"
#include "host/tool/command.h"
#include "host/tool/host.h"
#include "host/tool/output.h"
#include "platform/io/user.h"

namespace {

void PrintOverview(FILE* to) {
  std::fprintf(to, "usage: %s [--socket PATH] COMMAND [ARGUMENTS...]\n\ncommands:\n", tool::kProgram);
  for (const tool::Command& command : tool::Commands())
    std::fprintf(to, "  %-14s %s\n", command.name, command.summary);
  std::fprintf(to,
               "\n--socket PATH is the host's device socket. Without it: $%s, else\n"
               "%s/%s (a host run by root) when it is there, else this user's host's:\n"
               "$XDG_RUNTIME_DIR/comstrand/%s or /tmp/comstrand-UID/%s.\n"
               "A socket served by another user than root or you is refused.\n"
               "%s COMMAND --help describes a command.\n",
               hostpaths::kSocketVariable, hostpaths::kRootFolder, hostpaths::kSocketName, hostpaths::kSocketName,
               hostpaths::kSocketName, tool::kProgram);
}

}  // namespace

int main(int argc, char** argv) {
  std::string socketPath;  // empty: COMSTRAND_SOCKET or the default places
  std::vector<std::string> args(argv + 1, argv + argc);
  while (!args.empty() && args[0].rfind("--socket", 0) == 0) {
    if (args[0] == "--socket" && args.size() >= 2) {
      socketPath = args[1];
      args.erase(args.begin(), args.begin() + 2);
    } else if (args[0].rfind("--socket=", 0) == 0) {
      socketPath = args[0].substr(9);
      args.erase(args.begin());
    } else {
      break;
    }
  }
  if (args.empty()) {
    PrintOverview(stderr);
    return tool::kExitUsage;
  }
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    if (args.size() >= 2) {
      if (const tool::Command* command = tool::FindCommand(args[1])) return tool::PrintHelp(*command);
    }
    PrintOverview(stdout);
    return tool::kExitOk;
  }
  const tool::Command* command = tool::FindCommand(args[0]);
  if (!command) {
    std::fprintf(stderr, "%s: unknown command \"%s\"\n\n", tool::kProgram, args[0].c_str());
    PrintOverview(stderr);
    return tool::kExitUsage;
  }
  tool::Arguments rest(args.begin() + 1, args.end());
  for (const std::string& word : rest) {
    if (word == "--") break;
    if (word == "--help" || word == "-h") return tool::PrintHelp(*command);
  }
  tool::SetHostSocket(socketPath);
  int code = command->run(rest);
  tool::DisconnectFromHost();
  return code;
}
