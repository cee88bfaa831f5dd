// What every command shares for talking to the person: the program's name,
// error lines on stderr and the text of a Win32 error.
#pragma once

#include <string>

#include "platform/io/user.h"

namespace tool {

inline constexpr char kProgram[] = "comstrand-tool";

// The text of a Win32 error as the tool words it ("no such device").
std::string ErrorText(DWORD error);

// "comstrand-tool: WHAT: TEXT OF ERROR" on stderr; returns kExitFailed.
int Fail(const std::string& what, DWORD error);
// "comstrand-tool: MESSAGE" on stderr; returns kExitFailed.
int FailWith(const std::string& message);

}  // namespace tool
