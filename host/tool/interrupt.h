// Ctrl-C for the commands that run until the person stops them (status
// --watch, trace, prompter): SIGINT and SIGTERM set a flag the command's
// loop checks, so it can close its handles and exit 0.
#pragma once

namespace tool {

void CatchInterrupt();
bool Interrupted();

}  // namespace tool
