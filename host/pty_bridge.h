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

class PtyBridge;

// Follows the COM port links of this process's I/O manager: a bridge for
// each link, made when the link appears and removed when it goes.
class PtyPorts {
 public:
  // dir is made when missing; log receives one line per event.
  PtyPorts(std::string dir, void (*log)(const std::string& line));
  ~PtyPorts();
  bool Start(std::string* error);
  void Stop();
  // The links made so far ("DIR/COM1 -> /dev/pts/4"), in port order.
  std::map<std::string, std::string> Links();
  // Checks the links now (also done once a second).
  void Scan();

  // The default directory: $XDG_RUNTIME_DIR/comstrand, else /tmp/comstrand-<uid>.
  static std::string DefaultDir();

 private:
  std::string dir_;
  void (*log_)(const std::string&);
  std::mutex lock_;
  std::map<std::string, std::unique_ptr<PtyBridge>> bridges_;
  std::atomic<bool> stop_{false};
  std::thread scanner_;
};
