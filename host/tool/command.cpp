// The command table, the usage lines and `--help` of every command.
#include "host/tool/command.h"

#include <algorithm>
#include <cstdio>

#include "host/tool/output.h"

namespace tool {
namespace {

// Holds the command table in a function-local static, so the first registration builds it even
// when another file's static initialisers run before this one's. FindCommand hands out pointers
// into that vector, which stay valid only while nothing more is registered, whereas Commands sorts
// a copy. UsageError and PrintHelp share PrintSynopsis but differ in stream and exit status.
std::vector<Command>& Table() {
  static std::vector<Command> table;
  return table;
}

void PrintSynopsis(FILE* to, const Command& command) {
  std::string synopsis = command.synopsis;
  bool first = true;
  size_t start = 0;
  // Empty lines are skipped. For "a\nb" start goes 0, 2, 4, and 4 is past the size of 3, which
  // ends the loop.
  while (start <= synopsis.size()) {
    size_t end = synopsis.find('\n', start);
    if (end == std::string::npos) end = synopsis.size();
    if (end > start)
      std::fprintf(to, "%s %s %s\n", first ? "usage:" : "      ", kProgram, synopsis.substr(start, end - start).c_str());
    first = false;
    start = end + 1;
  }
}

}  // namespace

Registration::Registration(const Command& command) { Table().push_back(command); }

std::vector<Command> Commands() {
  std::vector<Command> sorted = Table();
  // Wrapping one side in std::string compares the text; two bare pointers would compare by
  // address.
  std::sort(sorted.begin(), sorted.end(),
            [](const Command& a, const Command& b) { return std::string(a.name) < b.name; });
  return sorted;
}

const Command* FindCommand(const std::string& name) {
  for (const Command& command : Table())
    if (name == command.name) return &command;
  return nullptr;
}

int UsageError(const Command& command, const std::string& problem) {
  if (!problem.empty()) std::fprintf(stderr, "%s %s: %s\n", kProgram, command.name, problem.c_str());
  PrintSynopsis(stderr, command);
  std::fprintf(stderr, "(%s %s --help for more)\n", kProgram, command.name);
  return kExitUsage;
}

int PrintHelp(const Command& command) {
  PrintSynopsis(stdout, command);
  std::printf("\n%s\n", command.summary);
  if (command.help && *command.help) std::printf("\n%s", command.help);
  if (command.moreHelp) command.moreHelp();
  return kExitOk;
}

}  // namespace tool
