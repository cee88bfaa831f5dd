// The control requests that report a COM port's state (modem status, comm
// status, properties) and PURGE, which ends and empties both directions.
#include <cstring>

#include "serial/serial_device.h"

ULONG ZVSerialDevice::IoctlGetModemStatus() {
  waitLock_.Lock();
  ULONG image = modemStatus_;
  modemStatus_ &= ~0x0Fu;  // the deltas are reported once
  waitLock_.Unlock();
  return image;
}

void ZVSerialDevice::IoctlGetCommStatus(SERIAL_STATUS* answer) {
  std::memset(answer, 0, sizeof *answer);  // its padding too: the record goes to the caller as it is
  waitLock_.Lock();
  answer->Errors = errorWord_;
  errorWord_ = 0;
  waitLock_.Unlock();
  answer->HoldReasons = holdReasons_;
  receiveLock_.Lock();
  answer->AmountInInQueue = fifo_.Count();
  receiveLock_.Unlock();
  answer->AmountInOutQueue = BytesLeftToWrite();
}

void ZVSerialDevice::IoctlGetProperties(SERIAL_COMMPROP* answer) {
  std::memset(answer, 0, sizeof *answer);
  answer->PacketLength = sizeof(SERIAL_COMMPROP);
  answer->PacketVersion = 2;
  answer->ServiceMask = SERIAL_SP_SERIALCOMM;
  answer->MaxBaud = SERIAL_BAUD_USER;
  answer->ProvSubType = SERIAL_SP_RS232;
  answer->ProvCapabilities = 0x1DF;
  answer->SettableParams = 0x7F;
  answer->SettableBaud = 0x67FF0;
  answer->SettableData = 0xF;
  answer->SettableStopParity = 0x1F07;
  answer->CurrentTxQueue = BytesLeftToWrite();
  answer->CurrentRxQueue = ReceiveFifo::kStorage;
}

// PASSIVE_LEVEL.
NTSTATUS ZVSerialDevice::IoctlPurge(ULONG request) {
  ULONG bits = request & purgeMask_;
  ULONG remaining = 0, seq = 0;
  if (bits & SERIAL_PURGE_TXABORT) {
    writeQueue_.CleanUp(nullptr);
    AbortClaimedWrite();
    if (CancelCurrentWrite(&remaining, &seq)) CompleteWrite(STATUS_CANCELLED, remaining, seq);
  }
  if (bits & SERIAL_PURGE_RXABORT) {
    readQueue_.CleanUp(nullptr);
    if (CancelCurrentRead(&remaining, &seq)) QueueReadComplete(STATUS_CANCELLED, remaining, seq);
  }
  if (bits & SERIAL_PURGE_RXCLEAR) {
    receiveLock_.Lock();
    fifo_.Clear();
    receiveLock_.Unlock();
  }
  UARTChannel* channel = TransmitChannel();
  if (channel != nullptr) {
    UARTClientLock lock(channel->Sink());
    if (bits & (SERIAL_PURGE_TXABORT | SERIAL_PURGE_TXCLEAR)) channel->FlushTX();
    if (bits & (SERIAL_PURGE_RXABORT | SERIAL_PURGE_RXCLEAR)) channel->FlushRX();
  }
  return STATUS_SUCCESS;
}
