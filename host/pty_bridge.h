// The COM ports for Linux programs: every COM port link of the host gets a
// pseudo-terminal and a link to it, DIR/COM3 -> /dev/pts/N. A program that
// opens the link opens the COM port; its last close closes it. The
// pseudo-terminal's settings become the port's serial requests (speed,
// framing, flow control, flushes, DTR and RTS), and data moves both ways
// with the port's own buffers as the flow control: a slow reader on the
// pseudo-terminal stops the port, and a full port stops the writer.
//
// What a pseudo-terminal cannot carry (modem lines, break, event waits,
// time-outs) stays on the device API. Linux keeps every pseudo-terminal at
// eight data bits without parity whatever a program sets, so the word
// length and parity stay there too; speed, stop bits and flow control pass.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <sys/types.h>

class PtyBridge;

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
  mode_t dirMode = 0700;  // the links' directory, when made (or when owner is set)
};

// Follows the COM port links of this process's I/O manager: a bridge for
// each link, made when the link appears and removed when it goes.
class PtyPorts {
 public:
  // dir is made when missing; log receives one line per event; a failed
  // open names the port's connection status from `statuses` when given.
  PtyPorts(std::string dir, void (*log)(const std::string& line), PortStatusTexts* statuses = nullptr,
           PtyAccess access = {});
  ~PtyPorts();
  bool Start(std::string* error);
  void Stop();
  // The links made so far ("DIR/COM1 -> /dev/pts/4"), in port order.
  std::map<std::string, std::string> Links();
  // Checks the links now (also done once a second).
  void Scan();
  // Whether the port's pseudo-terminal holds the port open now.
  bool Holds(const std::string& port);
  std::string Dir() const { return dir_; }

  // The default directory: /run/comstrand for root; else
  // $XDG_RUNTIME_DIR/comstrand, or /tmp/comstrand-<uid>.
  static std::string DefaultDir();

 private:
  std::string dir_;
  void (*log_)(const std::string&);
  PortStatusTexts* statuses_;
  PtyAccess access_;
  std::mutex lock_;
  std::map<std::string, std::unique_ptr<PtyBridge>> bridges_;
  std::atomic<bool> stop_{false};
  std::thread scanner_;
};
