// COM-PORT-OPTION: negotiation, the server's notifications and the answering
// role.
#include "redirector/com_port_option.h"

#include <cstring>

namespace {
// UARTLines bits reported to the owner.
constexpr ULONG kLineCts = 0x08;
constexpr ULONG kLineCd = 0x10;
constexpr ULONG kLineDsr = 0x20;
constexpr ULONG kLineRing = 0x40;

// CE_ bits.
constexpr ULONG kCeOverrun = 0x2;
constexpr ULONG kCeRxParity = 0x4;
constexpr ULONG kCeFrame = 0x8;

// Line flags of the answering role.
constexpr ULONG kPeerDtr = 0x30;
constexpr ULONG kPeerRts = 0x08;
}  // namespace

ComPortOption::ComPortOption(TelnetPipe* pipe, ComPortOwner* owner) : pipe_(pipe), owner_(owner) {
  std::memset(frame_, 0, sizeof(frame_));
  record_ = pipe_->RegisterOption(this, telnet::OPT_COM_PORT);
}

ComPortOption::~ComPortOption() { pipe_->UnregisterOption(this, telnet::OPT_COM_PORT); }

bool ComPortOption::IsNegotiated() const {
  return record_ != nullptr && (record_->him.state == 1 || record_->us.state == 1);
}

const char* ComPortOption::GetOwnerSignature() {
  const char* s = owner_ ? owner_->GetSignature() : nullptr;
  return s ? s : "";
}

void ComPortOption::Reset() {
  lineStateMask_ = 0;
  modemStateMask_ = 0xFF;
  flowSuspended_ = 0;
  receivePurgePending_ = 0;
  serverAnswersPurges_ = 0;
  negotiatedBefore_ = false;
  modemStateKnown_ = false;
}

void ComPortOption::OptionChanged(TelnetOptionHalf* half, ULONG command) {
  const bool before = IsNegotiated();
  pipe_->OptionChanged(half, command);
  const bool now = IsNegotiated();
  if (!before && now) {
    flowSuspended_ = 0;
    modemStateKnown_ = false;
    owner_->Log("COM Port Control negotiated (RFC-2217)");
    owner_->ComPortControlNegotiated(true);
    lineStateMask_ = 30;
    SendByte(SET_LINESTATE_MASK, lineStateMask_);
  } else if (!before && !now && negotiatedBefore_) {
    owner_->ComPortControlNegotiated(false);
  }
  negotiatedBefore_ = true;
}

void ComPortOption::Subnegotiation(ULONG option, UCHAR* data, ULONG length) {
  if (data == nullptr || length == 0) return;
  UCHAR code = data[0];
  const bool fromServer = code >= SERVER_OFFSET;
  if (fromServer) code = static_cast<UCHAR>(code - SERVER_OFFSET);
  if (code <= PURGE_DATA && record_ != nullptr && record_->him.state == 0 && record_->us.state == 0) return;
  if (fromServer || (code >= NOTIFY_LINESTATE && code <= FLOWCONTROL_RESUME)) {
    ServerNotification(code, data + 1, length - 1);
  } else if (answering_) {
    PeerRequest(code, data + 1, length - 1);
  }
}

void ComPortOption::ServerNotification(UCHAR code, const UCHAR* value, ULONG length) {
  switch (code) {
    case SIGNATURE:
      if (length == 0) {
        const char* s = GetOwnerSignature();
        SendCommand(SIGNATURE, s, static_cast<ULONG>(std::strlen(s)), false);
      }
      break;

    case NOTIFY_LINESTATE: {
      if (length != 1) break;
      const UCHAR v = value[0];
      ConnectionOwner* session = owner_->GetOwner();
      if (session == nullptr) break;
      if (v & 0x10) session->BreakReceived();
      if (v & 0x08) session->ReportCommErrors(kCeFrame);
      if (v & 0x04) session->ReportCommErrors(kCeRxParity);
      if (v & 0x02) session->ReportCommErrors(kCeOverrun);
      break;
    }

    case NOTIFY_MODEMSTATE: {
      if (length != 1) break;
      const UCHAR v = value[0];
      ULONG lineValue = 0;
      ULONG mask = 0;
      if (!modemStateKnown_) {
        // The first notification: take CD, DSR and CTS from the absolute
        // bits, as far as our modem-state mask lets the server report them.
        modemStateKnown_ = true;
        const struct {
          UCHAR bit;
          ULONG line;
        } lines[] = {{0x80, kLineCd}, {0x20, kLineDsr}, {0x10, kLineCts}};
        for (const auto& l : lines) {
          if ((modemStateMask_ & l.bit) == 0) continue;
          mask |= l.line;
          if (v & l.bit) lineValue |= l.line;
        }
      } else {
        if (v & 0x08) {
          mask |= kLineCd;
          if (v & 0x80) lineValue |= kLineCd;
        }
        if (v & 0x02) {
          mask |= kLineDsr;
          if (v & 0x20) lineValue |= kLineDsr;
        }
        if (v & 0x01) {
          mask |= kLineCts;
          if (v & 0x10) lineValue |= kLineCts;
        }
      }
      if (v & 0x04) {
        mask |= kLineRing;
      } else if (v & 0x40) {
        mask |= kLineRing;
        lineValue |= kLineRing;
      }
      if (mask != 0) owner_->ModemStateChanged(lineValue, mask);
      break;
    }

    case FLOWCONTROL_SUSPEND:
      flowSuspended_ = 1;
      owner_->FlowControlSuspended(true);
      break;

    case FLOWCONTROL_RESUME:
      flowSuspended_ = 0;
      owner_->FlowControlSuspended(false);
      break;

    case PURGE_DATA:
      if (length == 1 && (value[0] == 1 || value[0] == 3)) {
        receivePurgePending_ = 0;
        serverAnswersPurges_ = 1;
      }
      break;

    default:  // answers to our other requests, and code 13
      break;
  }
}

void ComPortOption::PeerRequest(UCHAR code, const UCHAR* value, ULONG length) {
  switch (code) {
    case SIGNATURE:
      if (length == 0) {
        const char* s = GetOwnerSignature();
        SendCommand(SIGNATURE, s, static_cast<ULONG>(std::strlen(s)), true);
      }
      break;
    case SET_BAUDRATE:
      SendCommandValue(SET_BAUDRATE, baud_, true);
      break;
    case SET_DATASIZE:
      Answer(code, dataSize_);
      break;
    case SET_PARITY:
      Answer(code, parity_);
      break;
    case SET_STOPSIZE:
      Answer(code, stopSize_);
      break;

    case SET_CONTROL: {
      if (length < 1) break;
      const UCHAR v = value[0];
      switch (v) {
        case 0: case 1: case 2: case 3: case 17: case 19:
          Answer(code, outboundFlow_);
          break;
        case 13: case 14: case 15: case 16: case 18:
          Answer(code, inboundFlow_);
          break;
        case 4:
          Answer(code, breakState_);
          break;
        case 5:
          if (ConnectionOwner* session = owner_->GetOwner()) session->BreakReceived();
          Answer(code, 5);
          break;
        case 6:
          Answer(code, 6);
          break;
        case 7:
          Answer(code, (lineFlags_ & kPeerDtr) ? 8 : 9);
          break;
        case 8:
          lineFlags_ |= kPeerDtr;
          owner_->ModemStateChanged(kLineDsr | kLineCd, kLineDsr | kLineCd);
          Answer(code, 8);
          break;
        case 9:
          lineFlags_ &= ~kPeerDtr;
          owner_->ModemStateChanged(0, kLineDsr | kLineCd);
          Answer(code, 9);
          break;
        case 10:
          Answer(code, (lineFlags_ & kPeerRts) ? 11 : 12);
          break;
        case 11:
          lineFlags_ |= kPeerRts;
          owner_->ModemStateChanged(kLineCts, kLineCts);
          Answer(code, 11);
          break;
        case 12:
          lineFlags_ &= ~kPeerRts;
          owner_->ModemStateChanged(0, kLineCts);
          Answer(code, 12);
          break;
        default:  // above 19: echoed
          Answer(code, v);
          break;
      }
      break;
    }

    case SET_LINESTATE_MASK:
    case SET_MODEMSTATE_MASK:
    case PURGE_DATA:
      if (length >= 1) Answer(code, value[0]);
      break;

    default:
      break;
  }
}
