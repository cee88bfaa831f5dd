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
//
// A port has one holder at a time. While a client of the device socket
// holds it, the pseudo-terminal refuses opens (it is locked); a program
// that opened it all the same, just before the lock, is not given the
// port: what it writes is dropped until it closes the pseudo-terminal, so
// that none of it reaches a connection made later.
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

// What holds a port other than its pseudo-terminal: the device socket's
// clients.
class PortHolders {
 public:
  virtual ~PortHolders() = default;
  // The clients that hold the port, named as the socket's refusals name
  // them ("client 4242 (minicom) of user alice"); "" when none does.
  virtual std::string Holders(const std::string& port) = 0;
  // A line on refused opens of the port's pseudo-terminal: the socket's
  // clients and programs can make it come again and again.
  virtual void LogRefusal(const std::string& port, const std::string& line) = 0;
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
  // connection status from `statuses` when given; with `holders`, the
  // pseudo-terminal is locked while a socket client holds the port.
  PtyBridge(std::string port, void (*log)(const std::string&), PortStatusTexts* statuses, PtyAccess access,
            PortHolders* holders = nullptr);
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
