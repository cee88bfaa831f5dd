// Running one session of the control device (auto-configuration, proxy
// detection, proxy test) for a command: the start record goes with an event
// of the tool's own, every record the session posts is printed as it comes,
// one line each (its code and its meaning, record_words.h), until the record
// that ends the session. Ctrl-C stops the session. While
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

// Why the host list of a dial string (the text before its bracketed port)
// cannot be dialled, in words: no name, an IPv6 address or a host and a
// port written with a colon (which the driver does not dial, in the words
// of the port and the host's registry check), a name that is not a host
// name or an IPv4 address; "" when it can.
std::string HostListProblem(const std::string& hosts);

// Why a HOST[PORT] that SplitHostPort refused cannot be taken, as the
// command's error: an empty text, a host missing or written as the driver
// does not dial it ("127.0.0.1:7007": the port belongs in brackets), or
// else the port.
std::string HostPortProblem(const std::string& text);

// The exit status of a session stopped by a signal: this plus the signal
// (130 for Ctrl-C).
constexpr int kExitInterrupted = 128;

// Starts the session (`what` names it in messages) and prints its records
// until it ends or Ctrl-C stops it. A start refused by a cap on sessions
// says which. The command's exit status: kExitOk when `progress` found that
// the session reached what it probes, kExitFailed with the failure that
// decided it on standard error otherwise, kExitInterrupted plus the signal
// when a signal stopped it.
int RunSession(const std::string& what, std::vector<UCHAR>& start, SessionProgress& progress);

}  // namespace tool
