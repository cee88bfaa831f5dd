// Running one session of the control device (auto-configuration, proxy
// detection, proxy test) for a command: the start record goes with an event
// of the tool's own, every record the session posts is printed as it comes,
// one line each ("0xCODE VALUE TEXT", control bytes of the text escaped),
// until the record that ends the session. Ctrl-C stops the session. While
// the session is silent in one of its waits, a line on standard error says
// what it waits for and for how long at most.
#pragma once

#include <string>
#include <vector>

#include "host/tool/session_progress.h"
#include "platform/io/user.h"

namespace tool {

// A zeroed start record of the session type, with its size and type filled.
std::vector<UCHAR> SessionStartRecord(ULONG type, ULONG size);
void Put16(UCHAR* p, USHORT value);

// Splits "HOST[PORT]" or "HOST(PORT)"; false when the port is missing, 0 or
// above 65535. A text without brackets gives port 0 when allowBare is set.
bool SplitHostPort(const std::string& text, std::string* host, unsigned long* port, bool allowBare);

// One record as RunSession prints it.
std::string FormatRecord(LONG code, LONG value, const char* text);

// Starts the session (`what` names it in messages) and prints its records
// until it ends or Ctrl-C stops it. The command's exit status: kExitOk when
// `progress` found that the session reached what it probes, kExitFailed
// otherwise.
int RunSession(const std::string& what, std::vector<UCHAR>& start, SessionProgress& progress);

}  // namespace tool
