// COM-PORT-OPTION senders: the client requests that carry the port's line
// settings, modem lines, flow control, break and purges to the server.
#include <cstring>

#include "redirector/com_port_option.h"

int ComPortOption::SendCommand(UCHAR command, const void* value, ULONG length, bool asServer) {
  if (asServer && command < SERVER_OFFSET) command = static_cast<UCHAR>(command + SERVER_OFFSET);
  if (!asServer && command >= SERVER_OFFSET) command = static_cast<UCHAR>(command - SERVER_OFFSET);
  if (length > kMaxValue) length = kMaxValue;
  frame_[3] = command;
  if (length > 0 && value != nullptr) std::memcpy(frame_ + 4, value, length);
  return pipe_->SendSubnegotiation(telnet::OPT_COM_PORT, frame_ + 3, length + 1);
}

int ComPortOption::SendCommandValue(UCHAR command, ULONG value, bool asServer) {
  const UCHAR bytes[4] = {static_cast<UCHAR>(value >> 24), static_cast<UCHAR>(value >> 16),
                          static_cast<UCHAR>(value >> 8), static_cast<UCHAR>(value)};
  return SendCommand(command, bytes, 4, asServer);
}

bool ComPortOption::CanSend() { return IsNegotiated() && pipe_->IsConnected(); }

bool ComPortOption::SendByte(UCHAR command, UCHAR value) { return SendCommand(command, &value, 1, false) != 0; }

bool ComPortOption::SendControl(UCHAR value) { return SendByte(SET_CONTROL, value); }

bool ComPortOption::SendModemStateMask(UCHAR mask) {
  if (!SendByte(SET_MODEMSTATE_MASK, mask)) return false;
  modemStateMask_ = mask;
  return true;
}

bool ComPortOption::SetBaudRate(ULONG baud) {
  if (!CanSend() || SendCommandValue(SET_BAUDRATE, baud, false) == 0) return false;
  baud_ = baud;
  return true;
}

bool ComPortOption::SetLineFormat(ULONG parity, ULONG dataSize, ULONG stopCode) {
  if (!CanSend()) return false;
  UCHAR parityCode;
  switch (parity) {
    case 'N': parityCode = 1; break;
    case 'O': parityCode = 2; break;
    case 'E': parityCode = 3; break;
    case 'M': parityCode = 4; break;
    case 'S': parityCode = 5; break;
    default: parityCode = 1; break;
  }
  const UCHAR stop = stopCode == 1 ? 1 : (dataSize == 5 ? 3 : 2);
  bool ok = true;
  if (SendByte(SET_DATASIZE, static_cast<UCHAR>(dataSize))) {
    dataSize_ = static_cast<UCHAR>(dataSize);
  } else {
    ok = false;
  }
  if (SendByte(SET_PARITY, parityCode)) {
    parity_ = parityCode;
  } else {
    ok = false;
  }
  if (SendByte(SET_STOPSIZE, stop)) {
    stopSize_ = stop;
  } else {
    ok = false;
  }
  return ok;
}

bool ComPortOption::SetDTR(bool on) {
  if (!CanSend() || !SendControl(on ? 8 : 9)) return false;
  lineFlags_ = on ? (lineFlags_ | 1) : (lineFlags_ & ~1UL);
  return true;
}

bool ComPortOption::SetRTS(bool on) {
  if (!CanSend() || !SendControl(on ? 11 : 12)) return false;
  lineFlags_ = on ? (lineFlags_ | 2) : (lineFlags_ & ~2UL);
  return true;
}

bool ComPortOption::SetBreak(bool on) {
  if (!CanSend() || !SendControl(on ? 5 : 6)) return false;
  breakState_ = on ? 5 : 6;
  return true;
}

bool ComPortOption::SetInbound(UCHAR value) {
  if (!CanSend() || !SendControl(value)) return false;
  inboundFlow_ = value;
  return true;
}

bool ComPortOption::SetInboundFlowNone() { return SetInbound(14); }
bool ComPortOption::SetInboundFlowXonXoff() { return SetInbound(15); }
bool ComPortOption::SetInboundFlowHardware() { return SetInbound(16); }
bool ComPortOption::SetInboundFlowDTR() { return SetInbound(18); }

// Outbound flow without CTS handshake: when the mask had dropped CTS, the
// server is asked to report CTS and its changes again.
bool ComPortOption::SetOutboundFlowNone() {
  if (!CanSend() || !SendControl(1)) return false;
  outboundFlow_ = 1;
  return (modemStateMask_ & 0x10) ? true : SendModemStateMask(modemStateMask_ | 0x11);
}

bool ComPortOption::SetOutboundFlowXonXoff() {
  if (!CanSend() || !SendControl(2)) return false;
  outboundFlow_ = 2;
  return (modemStateMask_ & 0x10) ? true : SendModemStateMask(modemStateMask_ | 0x11);
}

bool ComPortOption::SetOutboundFlowDSR() {
  if (!CanSend() || !SendControl(19)) return false;
  outboundFlow_ = 19;
  return (modemStateMask_ & 0x10) ? true : SendModemStateMask(modemStateMask_ | 0x11);
}

bool ComPortOption::SetOutboundFlowHardware() {
  if (!CanSend() || !SendControl(3)) return false;
  outboundFlow_ = 3;
  if (!reportCts_ && (modemStateMask_ & 0x10)) return SendModemStateMask(modemStateMask_ & 0xEE);
  return true;
}

bool ComPortOption::SendSetXon() { return CanSend() && SendControl(SET_CONTROL_SETXON); }
bool ComPortOption::SendSetXoff() { return CanSend() && SendControl(SET_CONTROL_SETXOFF); }

bool ComPortOption::PurgeTransmit() { return CanSend() && SendByte(PURGE_DATA, 2); }

bool ComPortOption::PurgeReceive() {
  if (!CanSend() || !SendByte(PURGE_DATA, 1)) return false;
  if (serverAnswersPurges_) receivePurgePending_ = 1;
  return true;
}
