// The control requests that change a COM port's line settings: baud rate,
// line control, special characters, flow control, time-outs and the LSRMST
// escape. Each keeps the value in the port's own image and, while the port
// is attached, hands it to the UART.
#include "serial/serial_device.h"

NTSTATUS ZVSerialDevice::IoctlSetBaudRate(const SERIAL_BAUD_RATE& request) {
  if (request.BaudRate < kMinBaud || request.BaudRate > kMaxBaud) return STATUS_INVALID_PARAMETER;
  baud_ = request.BaudRate;
  UARTChannel* channel = TransmitChannel();
  if (channel != nullptr) {
    UARTClientLock lock(channel->Sink());  // the pacer's state is the sink's
    channel->SetBaudRate(request.BaudRate);
  }
  return STATUS_SUCCESS;
}

NTSTATUS ZVSerialDevice::IoctlSetLineControl(const SERIAL_LINE_CONTROL& request) {
  static const UCHAR kParityImage[] = {0x00, 0x08, 0x18, 0x28, 0x38};
  static const char kParityLetter[] = {'N', 'O', 'E', 'M', 'S'};
  if (request.Parity > SPACE_PARITY) return STATUS_INVALID_PARAMETER;
  if (request.WordLength < 5 || request.WordLength > 8) return STATUS_INVALID_PARAMETER;
  UCHAR image = static_cast<UCHAR>(kParityImage[request.Parity] | (request.WordLength - 5));
  ULONG stopCode = 1;
  if (request.StopBits == STOP_BITS_1_5 && request.WordLength == 5) {
    image |= 0x04;
    stopCode = 2;
  } else if (request.StopBits == STOP_BITS_2 && request.WordLength >= 6) {
    image |= 0x04;
    stopCode = 2;
  } else if (request.StopBits != STOP_BIT_1) {
    return STATUS_INVALID_PARAMETER;
  }
  lineControl_ = image;
  UARTChannel* channel = TransmitChannel();
  if (channel != nullptr) uart_.SetLineControl(channel, request.WordLength, kParityLetter[request.Parity], stopCode);
  return STATUS_SUCCESS;
}

void ZVSerialDevice::IoctlGetLineControl(SERIAL_LINE_CONTROL* answer) {
  UCHAR image = lineControl_;
  answer->WordLength = static_cast<UCHAR>(5 + (image & 3));
  switch (image & 0x38) {
    case 0x08: answer->Parity = ODD_PARITY; break;
    case 0x18: answer->Parity = EVEN_PARITY; break;
    case 0x28: answer->Parity = MARK_PARITY; break;
    case 0x38: answer->Parity = SPACE_PARITY; break;
    default: answer->Parity = NO_PARITY; break;
  }
  answer->StopBits = (image & 0x04) == 0 ? STOP_BIT_1 : answer->WordLength == 5 ? STOP_BITS_1_5 : STOP_BITS_2;
}

NTSTATUS ZVSerialDevice::IoctlSetChars(const SERIAL_CHARS& request) {
  receiveLock_.Lock();
  UCHAR escape = escapeChar_;
  bool clash = escape != 0 && (request.XonChar == escape || request.XoffChar == escape);
  if (!clash) chars_ = request;
  receiveLock_.Unlock();
  return clash ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
}

NTSTATUS ZVSerialDevice::IoctlSetHandflow(const SERIAL_HANDFLOW& request) {
  receiveLock_.Lock();
  UCHAR escape = escapeChar_;
  receiveLock_.Unlock();
  if ((request.ControlHandShake & SERIAL_CONTROL_INVALID) != 0 || (request.FlowReplace & SERIAL_FLOW_INVALID) != 0 ||
      (request.ControlHandShake & 3) == 3 || request.XonLimit < 0 || request.XoffLimit < 0 ||
      ((request.FlowReplace & SERIAL_ERROR_CHAR) != 0 && escape != 0))
    return STATUS_INVALID_PARAMETER;
  handflow_ = request;

  UCHAR mask = 0;
  if (request.ControlHandShake & SERIAL_CTS_HANDSHAKE) mask |= SERIAL_MSR_CTS;
  if (request.ControlHandShake & SERIAL_DSR_HANDSHAKE) mask |= SERIAL_MSR_DSR;
  if (request.ControlHandShake & SERIAL_DCD_HANDSHAKE) mask |= SERIAL_MSR_DCD;
  waitLock_.Lock();
  ULONG image = modemStatus_;
  waitLock_.Unlock();
  UCHAR hold = 0;
  if ((mask & SERIAL_MSR_CTS) && !(image & SERIAL_MSR_CTS)) hold |= SERIAL_TX_WAITING_FOR_CTS;
  if ((mask & SERIAL_MSR_DSR) && !(image & SERIAL_MSR_DSR)) hold |= SERIAL_TX_WAITING_FOR_DSR;
  if ((mask & SERIAL_MSR_DCD) && !(image & SERIAL_MSR_DCD)) hold |= SERIAL_TX_WAITING_FOR_DCD;
  handshakeMask_ = mask;
  holdReasons_ = hold;

  UARTChannel* channel = TransmitChannel();
  if (channel != nullptr) {
    ULONG flow = 0;
    if (request.FlowReplace & SERIAL_RTS_HANDSHAKE)
      flow = FLOW_RTS;
    else if (request.ControlHandShake & SERIAL_DTR_HANDSHAKE)
      flow = FLOW_DTR;
    else if (request.FlowReplace & SERIAL_AUTO_RECEIVE)
      flow = FLOW_IN_XON;
    if (request.ControlHandShake & SERIAL_CTS_HANDSHAKE)
      flow |= FLOW_CTS;
    else if (request.ControlHandShake & SERIAL_DSR_HANDSHAKE)
      flow |= FLOW_DSR;
    else if (request.FlowReplace & SERIAL_AUTO_TRANSMIT)
      flow |= FLOW_OUT_XON;
    uart_.SetFlowControl(channel, flow);
  }
  return STATUS_SUCCESS;
}

void ZVSerialDevice::IoctlSetTimeouts(const SERIAL_TIMEOUTS& request) {
  timeoutsLock_.Lock();
  timeouts_ = request;
  timeoutsLock_.Unlock();
  ULONG interval = request.ReadIntervalTimeout;
  if (interval != 0 && interval != MAXDWORD) {
    interval100ns_ = static_cast<LONGLONG>(interval) * 10000;
    pollPeriod100ns_ = interval < 20001 ? 10000 : 10000000;
  }
}

SERIAL_TIMEOUTS ZVSerialDevice::Timeouts() {
  timeoutsLock_.Lock();
  SERIAL_TIMEOUTS t = timeouts_;
  timeoutsLock_.Unlock();
  return t;
}

NTSTATUS ZVSerialDevice::IoctlLsrMstInsert(UCHAR escape) {
  receiveLock_.Lock();
  bool clash = escape != 0 && (escape == chars_.XonChar || escape == chars_.XoffChar ||
                               (handflow_.FlowReplace & SERIAL_ERROR_CHAR) != 0);
  if (!clash) escapeChar_ = escape;
  receiveLock_.Unlock();
  return clash ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
}

NTSTATUS ZVSerialDevice::IoctlImmediateChar(UCHAR c) {
  if (!Attached()) return STATUS_INVALID_DEVICE_STATE;
  return QueueImmediateChar(c);
}
