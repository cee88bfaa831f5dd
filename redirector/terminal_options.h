// The TERMINAL-TYPE (RFC 1091) and TERMINAL-SPEED (RFC 1079) handlers that a
// Telnet connection registers on its pipe: both keep the standard
// negotiation and answer the peer's SEND with IS and their text. Called on
// the thread that drives the pipe, under the connection's lock.
#pragma once

#include "redirector/telnet_pipe.h"

namespace telnet {
constexpr UCHAR SUB_IS = 0;
constexpr UCHAR SUB_SEND = 1;
constexpr UCHAR SUB_INFO = 2;
}  // namespace telnet

class TerminalTypeOption : public TelnetOptionHandler {
 public:
  explicit TerminalTypeOption(TelnetPipe* pipe);
  ~TerminalTypeOption() override;

  void OptionChanged(TelnetOptionHalf* half, ULONG command) override;
  // SEND is answered IS and the terminal name, or the number when the name
  // is empty.
  void Subnegotiation(ULONG option, UCHAR* data, ULONG length) override;
  void Reset() override {}

  // Empty name, number 0 (the connection's reset).
  void Clear();
  const char* Name() const { return name_; }
  ULONG Number() const { return number_; }

 private:
  TelnetPipe* pipe_;
  ULONG number_ = 0;
  char name_[80];
  char numberText_[80];
};

class TerminalSpeedOption : public TelnetOptionHandler {
 public:
  explicit TerminalSpeedOption(TelnetPipe* pipe);
  ~TerminalSpeedOption() override;

  void OptionChanged(TelnetOptionHalf* half, ULONG command) override;
  // SEND is answered IS "speed,speed".
  void Subnegotiation(ULONG option, UCHAR* data, ULONG length) override;
  void Reset() override {}

  void SetSpeed(ULONG speed) { speed_ = speed; }
  ULONG Speed() const { return speed_; }

 private:
  TelnetPipe* pipe_;
  ULONG speed_ = 9600;
};
