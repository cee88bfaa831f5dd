// Telnet option records: the negotiation state of one option number on a
// TelnetPipe, in both directions, and the handler interface through which the
// object that registered the option learns option changes, subnegotiations
// and connection resets.
#pragma once

#include "platform/ke/ntdef.h"

// Telnet command bytes.
namespace telnet {
constexpr UCHAR IAC = 255;
constexpr UCHAR DONT = 254;
constexpr UCHAR DO = 253;
constexpr UCHAR WONT = 252;
constexpr UCHAR WILL = 251;
constexpr UCHAR SB = 250;
constexpr UCHAR GA = 249;
constexpr UCHAR EL = 248;
constexpr UCHAR EC = 247;
constexpr UCHAR AYT = 246;
constexpr UCHAR AO = 245;
constexpr UCHAR IP = 244;
constexpr UCHAR BRK = 243;
constexpr UCHAR DM = 242;
constexpr UCHAR NOP = 241;
constexpr UCHAR SE = 240;

constexpr UCHAR OPT_BINARY = 0;
constexpr UCHAR OPT_ECHO = 1;
constexpr UCHAR OPT_SGA = 3;
constexpr UCHAR OPT_TERMINAL_TYPE = 24;
constexpr UCHAR OPT_TERMINAL_SPEED = 32;
constexpr UCHAR OPT_NEW_ENVIRON = 39;
constexpr UCHAR OPT_COM_PORT = 44;
}  // namespace telnet

// One side of an option. The him half is the peer's side (the peer says
// WILL/WONT, we ask with DO/DONT); the us half is ours (we say WILL/WONT, the
// peer asks with DO/DONT).
struct TelnetOptionHalf {
  ULONG state = 0;    // 1 enabled, 0 disabled
  ULONG desired = 0;  // what we want: 1 on, 0 off
  ULONG pending = 0;  // 1 while our own request awaits the peer's answer
  ULONG option = 0;
  ULONG count = 0;    // acknowledgements sent since our last request
};

// Registered on a TelnetPipe for one option number. All calls arrive on the
// thread that drives the pipe, under its owner's lock.
class TelnetOptionHandler {
 public:
  // command is the DO, DONT, WILL or WONT received for half's option.
  virtual void OptionChanged(TelnetOptionHalf* half, ULONG command) = 0;
  // data holds length bytes followed by a NUL; it stays valid for the call
  // and has room in front of and behind it for a reply built in place.
  virtual void Subnegotiation(ULONG option, UCHAR* data, ULONG length) = 0;
  // After every successful connect.
  virtual void Reset() = 0;
  virtual ~TelnetOptionHandler() = default;
};

// The record of one registered option; lives on the TELNET heap.
class TelnetOption {
 public:
  TelnetOption(TelnetOptionHandler* handler, ULONG option);
  virtual ~TelnetOption() = default;

  // Allocation from the TELNET heap; null when it has no memory.
  static void* operator new(SIZE_T bytes) noexcept;
  static void operator delete(void* p) noexcept;

  // command is the one we want to send. False (nothing changes) while the
  // half's own request is pending or when it would change nothing; true when
  // the command is to be sent (the half is then pending).
  bool RequestChange(ULONG command);
  // Passes the received command to the handler with the half it concerns.
  void CommandReceived(ULONG command);
  // Back to the state after construction, keeping what we desire.
  void ResetState();

  TelnetOptionHandler* handler;
  TelnetOptionHalf him;
  TelnetOptionHalf us;
};

// Told once whether a monitoring pipe found Telnet on its connection.
class TelnetDetectionListener {
 public:
  virtual void TelnetDetected(bool detected) = 0;
  virtual ~TelnetDetectionListener() = default;
};
