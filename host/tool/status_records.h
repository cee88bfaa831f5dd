// The records of the two status blocks (PortActivity and ConnectionInfo) as
// mapped into this process, read into one line per port. Each block's record
// count is read once, when the block is attached; a record offset read later
// is taken only when it points at one of those records, so whatever the
// mapped header holds by then, no read leaves the block.
#pragma once

#include <string>
#include <vector>

#include "platform/ke/ntdef.h"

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
  // The connection's far end when it goes through a proxy ("192.0.2.7:4001
  // through SOCKS v5 proxy 10.0.0.8:1080"); empty for a direct one.
  std::string route;
  ULONG lastStatus = 0;
  ULONG remoteAddress = 0;
  USHORT remotePort = 0;
  ULONG cipherBits = 0;
  std::string cipherName;
  // A retry the port has scheduled, and the milliseconds until it is due
  // (0 once it is).
  bool retryPending = false;
  ULONG retryInMs = 0;
};

class StatusRecords {
 public:
  // The blocks as the host mapped them (either may be null).
  void Attach(const UCHAR* activity, const UCHAR* connection);
  // The ports that have ConnectionInfo records of their own, in increasing order.
  std::vector<ULONG> Ports() const;
  // False when the port has no record of its own.
  bool Read(ULONG number, PortStatus* out) const;

 private:
  struct Block {
    const UCHAR* data = nullptr;
    ULONG count = 0;
    ULONG recordSize = 0;
  };
  static Block AttachBlock(const UCHAR* data, ULONG recordSize);
  static const UCHAR* Record(const Block& block, ULONG number);

  Block activity_, connection_;
};

// One line: "COM3: closed, lines none; idle, last connect: WINSOCK: ...": the
// remote while a connection is up (with the proxy it goes through), else
// why the last attempt failed ("last connect", in the words of its close
// message when it has one) or why the last connection ended ("last end"),
// after the retry when one is pending ("idle, retry in 1840 ms (last
// connect: 192.0.2.7:4001: WINSOCK: connection refused)").
std::string FormatStatus(const PortStatus& status);
// The text of a connection result as the driver words it; "" for 0.
std::string ConnectResultText(ULONG status);

}  // namespace tool
