// Refusals written to the event log, one entry each.
#include "control/refusal_log.h"

#include "platform/io/errorlog.h"

void LogRefusal(PDEVICE_OBJECT device, NTSTATUS status, UCHAR majorFunction, ULONG ioControlCode, const char* why) {
  constexpr SIZE_T kMaxChars = (ERROR_LOG_MAXIMUM_SIZE - sizeof(IO_ERROR_LOG_PACKET)) / sizeof(WCHAR) - 1;
  SIZE_T n = 0;
  while (n < kMaxChars && why[n] != '\0') ++n;
  const UCHAR size = static_cast<UCHAR>(sizeof(IO_ERROR_LOG_PACKET) + (n + 1) * sizeof(WCHAR));
  auto* entry = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(device, size));
  if (entry == nullptr) return;
  entry->ErrorCode = status;
  entry->FinalStatus = status;
  entry->MajorFunctionCode = majorFunction;
  entry->IoControlCode = ioControlCode;
  entry->UniqueErrorValue = kRefusalUniqueValue;
  entry->NumberOfStrings = 1;
  entry->StringOffset = sizeof(IO_ERROR_LOG_PACKET);
  auto* text = reinterpret_cast<WCHAR*>(reinterpret_cast<UCHAR*>(entry) + entry->StringOffset);
  for (SIZE_T i = 0; i < n; ++i) text[i] = static_cast<WCHAR>(static_cast<UCHAR>(why[i]));
  text[n] = 0;
  IoWriteErrorLogEntry(entry);
}
