// Error lines and the wording of Win32 errors.
#include "host/tool/output.h"

#include <cstdio>

#include "host/tool/command.h"

namespace tool {

// Turns a failure into one line on stderr and returns the exit status for it, so that a command
// can return the call itself. Fail puts the words for the error number after the message and
// leaves the printing to FailWith. A number without words here is shown as it is, such as "error
// 87654".
std::string ErrorText(DWORD e) {
  switch (e) {
    case ERROR_FILE_NOT_FOUND: return "no such device";
    case ERROR_ACCESS_DENIED: return "access denied";
    case WAIT_TIMEOUT: return "time-out";
    case ERROR_OPERATION_ABORTED: return "request cancelled";
    case ERROR_INVALID_FUNCTION: return "request not supported by the device";
    case ERROR_INVALID_PARAMETER: return "invalid parameter";
    case ERROR_INSUFFICIENT_BUFFER: return "buffer too small";
    case ERROR_MORE_DATA: return "more data than the output buffer holds";
    case ERROR_NETNAME_DELETED: return "connection to the host lost";
    case ERROR_DEVICE_REMOVED: return "the port was removed";
    default: return "error " + std::to_string(e);
  }
}

int Fail(const std::string& what, DWORD error) { return FailWith(what + ": " + ErrorText(error)); }

int FailWith(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
  return kExitFailed;
}

}  // namespace tool
