// The handler of Telnet option 44, COM-PORT-OPTION (RFC 2217), on a
// connection's TelnetPipe. As client it sends the port's line settings,
// modem lines, break and purges to the server and turns the server's
// notifications into calls on its owner connection. In the answering role it
// acts as the server towards a peer that sends client requests: it answers
// with the local port's current values and applies the peer's DTR, RTS and
// BREAK to the local port as modem-status input.
//
// Called on the thread that drives the pipe, under the connection's lock; it
// has no lock of its own.
#pragma once

#include "redirector/com_port_owner.h"
#include "redirector/telnet_pipe.h"

class ComPortOption : public TelnetOptionHandler {
 public:
  // Command codes; a server adds 100.
  static constexpr UCHAR SIGNATURE = 0;
  static constexpr UCHAR SET_BAUDRATE = 1;
  static constexpr UCHAR SET_DATASIZE = 2;
  static constexpr UCHAR SET_PARITY = 3;
  static constexpr UCHAR SET_STOPSIZE = 4;
  static constexpr UCHAR SET_CONTROL = 5;
  static constexpr UCHAR NOTIFY_LINESTATE = 6;
  static constexpr UCHAR NOTIFY_MODEMSTATE = 7;
  static constexpr UCHAR FLOWCONTROL_SUSPEND = 8;
  static constexpr UCHAR FLOWCONTROL_RESUME = 9;
  static constexpr UCHAR SET_LINESTATE_MASK = 10;
  static constexpr UCHAR SET_MODEMSTATE_MASK = 11;
  static constexpr UCHAR PURGE_DATA = 12;
  static constexpr UCHAR SERVER_OFFSET = 100;

  // SET-CONTROL values outside RFC 2217: the application's SETXON and SETXOFF.
  static constexpr UCHAR SET_CONTROL_SETXON = 90;
  static constexpr UCHAR SET_CONTROL_SETXOFF = 91;

  static constexpr ULONG kFrameSize = 128;
  static constexpr ULONG kMaxValue = 122;

  ComPortOption(TelnetPipe* pipe, ComPortOwner* owner);
  ~ComPortOption() override;

  // The option record exists and either side of it is enabled.
  bool IsNegotiated() const;

  // ---- handler slots --------------------------------------------------------
  void OptionChanged(TelnetOptionHalf* half, ULONG command) override;
  void Subnegotiation(ULONG option, UCHAR* data, ULONG length) override;
  void Reset() override;

  // ---- senders --------------------------------------------------------------
  // Each sends only while the option is negotiated and the pipe is connected,
  // and stores the value it sent. True when the frame (all frames) went into
  // the pipe's command ring; false when nothing could be sent (not
  // negotiated, not connected, or the command ring is full).
  bool SetBaudRate(ULONG baud);
  bool SetLineFormat(ULONG parity, ULONG dataSize, ULONG stopCode);
  bool SetDTR(bool on);
  bool SetRTS(bool on);
  bool SetBreak(bool on);
  bool SetInboundFlowNone();
  bool SetInboundFlowXonXoff();
  bool SetInboundFlowHardware();
  bool SetInboundFlowDTR();
  bool SetOutboundFlowNone();
  bool SetOutboundFlowXonXoff();
  bool SetOutboundFlowDSR();
  bool SetOutboundFlowHardware();
  bool SendSetXon();
  bool SendSetXoff();
  bool PurgeTransmit();
  bool PurgeReceive();

  // One frame: command (adjusted to the role) and value bytes; the result of
  // TelnetPipe::SendSubnegotiation. At most 122 value bytes are sent.
  int SendCommand(UCHAR command, const void* value, ULONG length, bool asServer);
  // The value as 4 bytes, big-endian.
  int SendCommandValue(UCHAR command, ULONG value, bool asServer);
  const char* GetOwnerSignature();

  // ---- state read and set by the connection and the session ------------------
  void SetAnsweringRole(bool on) { answering_ = on; }
  bool AnsweringRole() const { return answering_; }
  void SetReportCTS(bool on) { reportCts_ = on; }
  ULONG FlowSuspended() const { return flowSuspended_; }
  ULONG ReceivePurgePending() const { return receivePurgePending_; }
  ULONG ServerAnswersPurges() const { return serverAnswersPurges_; }
  UCHAR LineStateMask() const { return lineStateMask_; }
  UCHAR ModemStateMask() const { return modemStateMask_; }
  ULONG BaudRate() const { return baud_; }
  ULONG LineFlags() const { return lineFlags_; }
  UCHAR DataSize() const { return dataSize_; }
  UCHAR Parity() const { return parity_; }
  UCHAR StopSize() const { return stopSize_; }
  UCHAR InboundFlow() const { return inboundFlow_; }
  UCHAR OutboundFlow() const { return outboundFlow_; }
  UCHAR BreakState() const { return breakState_; }
  TelnetOption* Record() const { return record_; }

 private:
  bool CanSend();
  bool SendByte(UCHAR command, UCHAR value);
  bool SendControl(UCHAR value);
  bool SendModemStateMask(UCHAR mask);
  bool SetInbound(UCHAR value);
  void ServerNotification(UCHAR code, const UCHAR* value, ULONG length);
  void PeerRequest(UCHAR code, const UCHAR* value, ULONG length);
  void Answer(UCHAR code, UCHAR value) { SendCommand(code, &value, 1, true); }

  TelnetOption* record_;
  TelnetPipe* pipe_;
  ComPortOwner* owner_;
  // IAC SB 44 in the first 3 bytes, then the command, the value and IAC SE.
  UCHAR frame_[kFrameSize];
  UCHAR lineStateMask_ = 0;
  UCHAR modemStateMask_ = 0xFF;
  ULONG flowSuspended_ = 0;
  ULONG receivePurgePending_ = 0;
  ULONG serverAnswersPurges_ = 0;
  bool reportCts_ = false;
  bool negotiatedBefore_ = false;
  bool answering_ = false;
  // Cleared at negotiation and reset: the next NOTIFY-MODEMSTATE carries the
  // lines' absolute state that the port has not seen yet.
  bool modemStateKnown_ = false;
  ULONG baud_ = 9600;
  // bit 0 our DTR, bit 1 our RTS, 0x30 the peer's DTR, 0x08 the peer's RTS
  ULONG lineFlags_ = 0;
  UCHAR breakState_ = 6;
  UCHAR parity_ = 1;
  UCHAR stopSize_ = 1;
  UCHAR dataSize_ = 8;
  UCHAR inboundFlow_ = 14;
  UCHAR outboundFlow_ = 1;
};
