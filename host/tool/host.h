// The tool's one connection to the host's device socket: opened by the first
// command that needs it, closed when the command has run.
#pragma once

#include <string>

namespace tool {

void SetHostSocket(const std::string& path);
void DisconnectFromHost();

}  // namespace tool
