// Modem status and line errors of a COM port: what the redirector reports
// through the receive channel becomes the modem-status register image, wait
// events, the error word and, with LSRMST escapes on, in-band status in the
// received data. Also the port's own output lines (DTR, RTS, BREAK).
#include "serial/serial_device.h"

// The port end of UARTClient::SetModemLines: on the worker thread, under the
// redirector's Lock.
void ZVSerialDevice::SetModemLines(ULONG value, ULONG mask) {
  waitLock_.Lock();
  ULONG events = 0;
  if (mask & LINE_CTS) {
    modemStatus_ |= SERIAL_MSR_DCTS;
    events |= SERIAL_EV_CTS;
    modemStatus_ = (value & LINE_CTS) ? modemStatus_ | SERIAL_MSR_CTS : modemStatus_ & ~SERIAL_MSR_CTS;
  }
  if (mask & LINE_CD) {
    modemStatus_ |= SERIAL_MSR_DDCD;
    events |= SERIAL_EV_RLSD;
    modemStatus_ = (value & LINE_CD) ? modemStatus_ | SERIAL_MSR_DCD : modemStatus_ & ~SERIAL_MSR_DCD;
  }
  if (mask & LINE_DSR) {
    modemStatus_ |= SERIAL_MSR_DDSR;
    events |= SERIAL_EV_DSR;
    modemStatus_ = (value & LINE_DSR) ? modemStatus_ | SERIAL_MSR_DSR : modemStatus_ & ~SERIAL_MSR_DSR;
  }
  if (mask & LINE_RING) {
    events |= SERIAL_EV_RING;
    modemStatus_ = (value & LINE_RING) ? modemStatus_ | SERIAL_MSR_RI | SERIAL_MSR_TERI : modemStatus_ & ~SERIAL_MSR_RI;
  }
  if ((mask & LINE_BREAK) && (value & LINE_BREAK)) {
    events |= SERIAL_EV_BREAK;
    errorWord_ |= SERIAL_ERROR_BREAK;
  }
  eventWord_ |= events & waitMask_;
  UCHAR image = static_cast<UCHAR>(modemStatus_ & 0xFF);
  bool deltas = (modemStatus_ & 0x0F) != 0;
  waitLock_.Unlock();

  // Stored outside the wait lock: the receive path takes its own locks.
  receiveLock_.Lock();
  UCHAR escape = escapeChar_;
  receiveLock_.Unlock();
  if (escape != 0 && deltas) {
    const UCHAR status[3] = {escape, SERIAL_LSRMST_MST, image};
    StoreReceived(status, 3, 3);
  }
  KickWait();
}

// The port end of UARTClient::ReportCommErrors.
void ZVSerialDevice::ReportCommErrors(ULONG errors) {
  ULONG bits = 0;
  if (errors & CE_FRAME) bits |= SERIAL_ERROR_FRAMING;
  if (errors & CE_RXOVER) bits |= SERIAL_ERROR_QUEUEOVERRUN;
  if (errors & CE_OVERRUN) bits |= SERIAL_ERROR_OVERRUN;
  if (errors & CE_RXPARITY) bits |= SERIAL_ERROR_PARITY;
  waitLock_.Lock();
  errorWord_ |= bits;
  waitLock_.Unlock();
}

// Output lines through the UART; nothing while the port is not attached.
void ZVSerialDevice::SetOutputLines(ULONG mask) {
  UARTChannel* channel = TransmitChannel();
  if (channel != nullptr) uart_.SetModemLines(channel, mask, mask);
}

void ZVSerialDevice::ClearOutputLines(ULONG mask) {
  UARTChannel* channel = TransmitChannel();
  if (channel != nullptr) uart_.SetModemLines(channel, 0, mask);
}
