// The host program's body: loads a driver with the registry from a file (or
// the embedded default), serves the device socket, writes registry changes
// back, and on SIGINT or SIGTERM unloads the driver and reports leaks.
#pragma once

#include "platform/io/io.h"

// Returns the process exit code: 0 after a clean stop, 1 on a failure or a
// leak, 2 for bad usage.
int HostMain(int argc, char** argv, PDRIVER_INITIALIZE driverEntry);
