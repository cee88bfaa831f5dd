// A tool's view of the two status tables: it registers as a PortActivity and
// a ConnectionInfo status client (one event for both), reads the records of
// the blocks mapped into this process, and clears the flags that say which
// ports changed. A block seen once stays the one mapped: after a port list
// change the view is opened again to see the new one.
#pragma once

#include <string>
#include <vector>

#include "host/tool/device.h"

namespace tool {

// What the two records say about one port.
struct PortStatus {
  ULONG number = 0;  // n of COMn
  // PortActivity
  bool open = false, receiving = false, sending = false;
  ULONG lines = 0;
  // ConnectionInfo
  ULONG state = 0, closeCode = 0;
  bool comPortControl = false, connected = false;
  std::string closeMessage;
  ULONG lastStatus = 0;
  ULONG remoteAddress = 0;
  USHORT remotePort = 0;
  ULONG cipherBits = 0;
  std::string cipherName;
};

class StatusView {
 public:
  // Registers both clients on the open control device, signalling `event`.
  // False with GetLastError() set when the host refuses.
  bool Open(Device* control, HANDLE event);
  // The ports that have records of their own, in increasing order.
  std::vector<ULONG> Ports() const;
  // False when the port has no record of its own.
  bool Read(ULONG number, PortStatus* out) const;
  // Clears every set flag; true when some port had one.
  bool TakeChanges();

 private:
  const UCHAR* Record(const UCHAR* block, ULONG recordSize, ULONG number) const;

  const UCHAR* activity_ = nullptr;
  const UCHAR* connection_ = nullptr;
  UCHAR* activityFlags_ = nullptr;
  UCHAR* connectionFlags_ = nullptr;
};

// One line: "COM3: closed, lines none; idle, last connect WINSOCK: ...".
std::string FormatStatus(const PortStatus& status);
// The text of a connection result as the driver words it; "" for 0.
std::string ConnectResultText(ULONG status);

}  // namespace tool
