// Following a trace buffer mapped into this process, as `tail -f` follows a
// file: each poll hands over the records completed since the last one. The
// driver appends records and, when its area is full, starts again from the
// beginning; a restart shows as `lost` (older records the poll never saw).
#pragma once

#include <array>
#include <functional>
#include <string>

#include "platform/ke/ntdef.h"

namespace tool {

struct TraceEntry {
  ULONG kind;        // TRACE_DATA_TO_PORT, TRACE_DATA_FROM_PORT or TRACE_TEXT
  std::string port;  // "COM3"
  USHORT time[8];    // year, month, weekday, day, hour, minute, second, ms
  std::string data;  // the message text or the bytes
};

class TraceFollower {
 public:
  // `capacity`: the record area's size as asked for; the buffer maps
  // capacity + 4148 bytes. The copy in the buffer's header is not trusted.
  TraceFollower(const UCHAR* buffer, ULONG capacity);
  // Calls `take` for every new record, oldest first. `lost` is set when
  // the driver started again from the beginning since the last poll.
  void Poll(const std::function<void(const TraceEntry&)>& take, bool* lost);

 private:
  ULONG Header(ULONG offset) const;
  // Reads the records from position_ on; true when it stopped at the end
  // marker of the round, false at something that is not a record.
  bool ReadRecords(const std::function<void(const TraceEntry&)>& take);
  bool FirstChanged() const;

  const UCHAR* buffer_;
  ULONG capacity_;
  ULONG position_ = 0;     // next record's offset in the record area
  ULONG readInRound_ = 0;  // records read since the area last started at 0
  bool restarted_ = false; // the current round began with a restart record
  // The start of the round's first record as read (header and the first
  // data bytes): another one there means the driver started again.
  std::array<UCHAR, 48> first_{};
  size_t firstLength_ = 0;  // 0: none read in this round
};

// "12:00:01.234 COM3 Connected to 127.0.0.1:7102" for a message; for data
// "12:00:01.234 COM3 to port: 48 65 6c 6c 6f  |Hello|", 16 bytes a line.
std::string FormatTraceEntry(const TraceEntry& entry);

}  // namespace tool
