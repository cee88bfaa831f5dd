// A COM port for Linux programs: a pseudo-terminal whose first open by a
// program opens the COM port and whose last close closes it (the list of
// them and their links is host/pty_ports.h). The pseudo-terminal's settings become the port's serial requests (speed,
// framing, flow control, flushes, DTR and RTS), and data moves both ways
// with the port's own buffers as the flow control: a slow reader on the
// pseudo-terminal stops the port, and a full port stops the writer.
//
// What a pseudo-terminal cannot carry (modem lines, break, event waits,
// time-outs) stays on the device API. Linux keeps every pseudo-terminal at
// eight data bits without parity whatever a program sets, so the word
// length and parity stay there too; speed, stop bits and flow control pass.
#pragma once

#include <memory>
#include <string>

#include <sys/types.h>

// Why a port's open may have failed: the port's connection status texts as
// the driver reported them. A caller reads the count before an open and,
// when the open fails and the count moved, names the last text.
class PortStatusTexts {
 public:
  virtual ~PortStatusTexts() = default;
  virtual unsigned long StatusCount(const std::string& port) = 0;
  virtual std::string LastStatus(const std::string& port) = 0;
};

// Who may open the pseudo-terminals. A host running as root hands each one
// to root and the port group with `mode`; otherwise they stay the running
// user's, as the system makes them.
struct PtyAccess {
  bool setOwner = false;
  gid_t group = 0;
  mode_t mode = 0600;
  mode_t dirMode = 0700;  // the host's folders (the links', the socket's), when it makes them
};

// One port's pseudo-terminal, from Start until it goes.
class PtyBridge {
 public:
  // `log` receives one line per event; a failed open names the port's
  // connection status from `statuses` when given.
  PtyBridge(std::string port, void (*log)(const std::string&), PortStatusTexts* statuses, PtyAccess access);
  ~PtyBridge();
  PtyBridge(const PtyBridge&) = delete;
  PtyBridge& operator=(const PtyBridge&) = delete;

  bool Start(std::string* error);
  // The pseudo-terminal's path, "/dev/pts/N".
  const std::string& Pts() const;
  // Whether the pseudo-terminal holds the port open now.
  bool Holding() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};
