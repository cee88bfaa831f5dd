// A tool's view of the two status tables: it registers as a PortActivity and
// a ConnectionInfo status client (one event for both), reads the records of
// the blocks mapped into this process, and clears the flags that say which
// ports changed. A block seen once stays the one mapped: after a port list
// change the view is opened again to see the new one.
#pragma once

#include <string>
#include <vector>

#include "host/tool/device.h"
#include "host/tool/status_records.h"

namespace tool {

class StatusView {
 public:
  // Registers both clients on the open control device, signalling `event`.
  // False with GetLastError() set when the host refuses.
  bool Open(Device* control, HANDLE event);
  std::vector<ULONG> Ports() const { return records_.Ports(); }
  bool Read(ULONG number, PortStatus* out) const { return records_.Read(number, out); }
  // Clears every set flag; true when some port had one.
  bool TakeChanges();
  // Clears the ConnectionInfo flags of one port (n of COMn): bit c of the
  // result set when the record changed with event code c since the last
  // take (1 a close, 3 a new attempt, 6 a failed connect, ...).
  ULONG TakeConnectionEvents(ULONG number);

 private:
  StatusRecords records_;
  UCHAR* activityFlags_ = nullptr;
  UCHAR* connectionFlags_ = nullptr;
};

}  // namespace tool
