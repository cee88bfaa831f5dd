// Ctrl-C for the commands that run until the person stops them (status
// --watch, trace, prompter) or until their session ends (autoconfig,
// detect-proxy, test-proxy): SIGINT and SIGTERM set a flag the command's
// loop checks, so it can close its handles (and stop its session) before it
// exits.
#pragma once

namespace tool {

void CatchInterrupt();
bool Interrupted();
// The signal that interrupted the tool (SIGINT, SIGTERM); 0 when none did.
int InterruptSignal();

}  // namespace tool
