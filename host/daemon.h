// The host program's body: loads a driver with the registry from a file (or
// the embedded default), serves the device socket, writes registry changes
// back, and on SIGINT or SIGTERM unloads the driver and reports leaks.
#pragma once

#include <string>

#include "host/pty_bridge.h"
#include "platform/io/io.h"

// The driver's own messages as the host writes them (what the ports'
// connections do): started once the driver is loaded, stopped after it is
// unloaded. A pseudo-terminal's failed open asks it for the port's status.
class HostMessages : public PortStatusTexts {
 public:
  virtual void Start(void (*log)(const std::string& line)) = 0;
  virtual void Stop() = 0;
};

// Returns the process exit code: 0 after a clean stop, 1 on a failure or a
// leak, 2 for bad usage. `messages` may be null.
int HostMain(int argc, char** argv, PDRIVER_INITIALIZE driverEntry, HostMessages* messages = nullptr);
