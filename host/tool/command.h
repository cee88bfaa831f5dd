// The command table of comstrand-tool. Each command lives in its own file
// under host/tool/commands/ and enters the table with a `Registration` at
// namespace scope, so a new command is one new file and nothing else:
//
//   namespace {
//   int Run(const tool::Arguments& args) { ... }
//   const tool::Registration kStatus{{.name = "status", .synopsis = ..., .run = Run}};
//   }
//
// Exit status of every command: kExitOk when it did what was asked,
// kExitFailed when the host or a device refused or failed, kExitUsage for a
// command line it cannot take.
#pragma once

#include <string>
#include <vector>

namespace tool {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

using Arguments = std::vector<std::string>;

struct Command {
  const char* name;      // the first word: "status", "credentials"
  const char* synopsis;  // the usage line(s) after the program name, one per line
  const char* summary;   // one line for the command list
  const char* help;      // what `--help` adds below the synopsis: options, examples
  int (*run)(const Arguments& args) = nullptr;  // the words after the command's name
  void (*moreHelp)() = nullptr;                 // prints what `--help` shows after `help` (a table)
};

// Adds a command to the table (at static initialisation).
class Registration {
 public:
  explicit Registration(const Command& command);
};

// Every registered command, sorted by name.
std::vector<Command> Commands();
const Command* FindCommand(const std::string& name);

// Prints the command's usage to stderr and returns kExitUsage; with a
// non-empty `problem` prints that first ("comstrand-tool status: ...").
int UsageError(const Command& command, const std::string& problem = {});
// The full `--help` text to stdout; returns kExitOk.
int PrintHelp(const Command& command);

// Connects to the host's device socket (`--socket`, once per run); on
// failure prints why and returns false. Commands call it after their
// command line has been checked.
bool ConnectToHost();

}  // namespace tool
