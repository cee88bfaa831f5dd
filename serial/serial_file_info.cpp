// File information and flush requests of a COM port.
#include <cstring>

#include "serial/serial_device.h"

NTSTATUS ZVSerialDevice::QueryInformation(PIRP irp) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  void* buffer = irp->AssociatedIrp.SystemBuffer;
  ULONG length = s->Parameters.QueryFile.Length;
  switch (s->Parameters.QueryFile.FileInformationClass) {
    case FileStandardInformation:
      if (length < sizeof(FILE_STANDARD_INFORMATION)) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      std::memset(buffer, 0, sizeof(FILE_STANDARD_INFORMATION));
      return Complete(irp, STATUS_SUCCESS, sizeof(FILE_STANDARD_INFORMATION));
    case FilePositionInformation:
      if (length < sizeof(FILE_POSITION_INFORMATION)) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      std::memset(buffer, 0, sizeof(FILE_POSITION_INFORMATION));
      return Complete(irp, STATUS_SUCCESS, sizeof(FILE_POSITION_INFORMATION));
    default:
      return Complete(irp, STATUS_INVALID_PARAMETER, 0);
  }
}

NTSTATUS ZVSerialDevice::SetInformation(PIRP irp) {
  switch (IoGetCurrentIrpStackLocation(irp)->Parameters.SetFile.FileInformationClass) {
    case FileEndOfFileInformation:
    case FileAllocationInformation:
      return Complete(irp, STATUS_SUCCESS, 0);
    default:
      return Complete(irp, STATUS_INVALID_PARAMETER, 0);
  }
}

// PASSIVE_LEVEL. Behind the writes of the open; at once otherwise.
NTSTATUS ZVSerialDevice::FlushBuffers(PIRP irp) {
  NTSTATUS refusal = Refusal(irp);
  if (refusal != STATUS_SUCCESS) return Complete(irp, refusal, 0);
  if (!OwnsOpen(irp)) return Complete(irp, STATUS_SUCCESS, 0);
  return QueueInWriteQueue(irp);
}
