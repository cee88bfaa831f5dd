// Reading what a person types: a line as typed, or a secret without echo
// when standard input is a terminal. From a pipe or a file the next line is
// read as it is, so scripts can feed the tool.
#pragma once

#include <functional>
#include <string>

namespace tool {

enum class InputResult { kLine, kEnd, kStopped };

// Writes `prompt` to stderr (on a terminal only) and reads one line from standard input (without
// its line end). `stop`, asked every tenth of a second while the person has
// typed no line yet, abandons the question (kStopped). Secret: no echo on a
// terminal.
InputResult AskLine(const std::string& prompt, bool secret, std::string* line,
                    const std::function<bool()>& stop = {});

// True once standard input is at its end and every line of it was taken
// (a pipe whose writer closed, /dev/null, the end of a file, Ctrl-D at a
// terminal). Does not wait; reads what is waiting ahead, for AskLine.
bool InputEnded();

// Wipes a string that held a secret.
void Wipe(std::string* secret);

}  // namespace tool
