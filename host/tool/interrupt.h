// Ctrl-C for the commands that run until the person stops them (status
// --watch, trace, prompter, terminal) or until their session ends
// (autoconfig, detect-proxy, test-proxy), and for a question asked without
// echo: SIGINT and SIGTERM set a flag the command's loop checks, so it can
// close its handles (stop its session, put the terminal back) before it
// exits with InterruptedExit(): 130 for Ctrl-C, as a shell reports a
// program that the signal ended.
#pragma once

namespace tool {

void CatchInterrupt();
bool Interrupted();
// The signal that interrupted the tool (SIGINT, SIGTERM); 0 when none did.
int InterruptSignal();
// The exit status of a command that a signal stopped: 128 plus the signal.
int InterruptedExit();

}  // namespace tool
