// Error-log entries: a driver fills an entry and writes it; the host's event
// log receives it with every field.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/io/io.h"

struct IO_ERROR_LOG_PACKET {
  UCHAR MajorFunctionCode;
  UCHAR RetryCount;
  USHORT DumpDataSize;  // bytes of DumpData
  USHORT NumberOfStrings;
  USHORT StringOffset;  // from the start of the entry; NUL-terminated UTF-16 strings
  USHORT EventCategory;
  NTSTATUS ErrorCode;
  ULONG UniqueErrorValue;
  NTSTATUS FinalStatus;
  ULONG SequenceNumber;
  ULONG IoControlCode;
  LARGE_INTEGER DeviceOffset;
  ULONG DumpData[1];
};
using PIO_ERROR_LOG_PACKET = IO_ERROR_LOG_PACKET*;

constexpr ULONG ERROR_LOG_MAXIMUM_SIZE = 240;

// A zero-filled entry of `entrySize` bytes (at least the packet, at most
// ERROR_LOG_MAXIMUM_SIZE) for a driver or device object; null otherwise.
PVOID IoAllocateErrorLogEntry(PVOID ioObject, UCHAR entrySize);
// Writes the entry to the event log and frees it.
void IoWriteErrorLogEntry(PVOID elEntry);
// Frees an entry that is not written.
void IoFreeErrorLogEntry(PVOID elEntry);

namespace platform::io {

// One written entry as the event log receives it.
struct EventLogEntry {
  std::string source;  // the driver's or device's name
  UCHAR majorFunctionCode;
  UCHAR retryCount;
  USHORT eventCategory;
  NTSTATUS errorCode;
  ULONG uniqueErrorValue;
  NTSTATUS finalStatus;
  ULONG sequenceNumber;
  ULONG ioControlCode;
  LONGLONG deviceOffset;
  std::vector<UCHAR> dumpData;
  std::vector<std::string> strings;  // UTF-8
  // One line with every field.
  std::string Text() const;
};

// Where written entries go (the host's event log); by default they are
// printed to standard error. Every entry is also kept in memory.
void SetEventLogSink(std::function<void(const EventLogEntry&)> sink);
std::vector<EventLogEntry> EventLogEntries();
void ClearEventLogEntries();

}  // namespace platform::io
