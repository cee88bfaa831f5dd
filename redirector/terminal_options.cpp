// TERMINAL-TYPE and TERMINAL-SPEED answers.
#include "redirector/terminal_options.h"

#include <cstdio>
#include <cstring>

using namespace telnet;

TerminalTypeOption::TerminalTypeOption(TelnetPipe* pipe) : pipe_(pipe) {
  Clear();
  pipe_->RegisterOption(this, OPT_TERMINAL_TYPE);
}

TerminalTypeOption::~TerminalTypeOption() { pipe_->UnregisterOption(this, OPT_TERMINAL_TYPE); }

void TerminalTypeOption::Clear() {
  number_ = 0;
  std::memset(name_, 0, sizeof(name_));
  std::memset(numberText_, 0, sizeof(numberText_));
}

void TerminalTypeOption::OptionChanged(TelnetOptionHalf* half, ULONG command) { pipe_->OptionChanged(half, command); }

void TerminalTypeOption::Subnegotiation(ULONG option, UCHAR* data, ULONG length) {
  if (data == nullptr || length == 0 || data[0] != SUB_SEND) return;
  const char* text = name_;
  if (name_[0] == 0) {
    std::snprintf(numberText_, sizeof(numberText_), "%d", static_cast<int>(number_));
    text = numberText_;
  }
  // Built in place: the received buffer has room for IS and 79 characters.
  const ULONG n = static_cast<ULONG>(std::strlen(text));
  data[0] = SUB_IS;
  std::memcpy(data + 1, text, n);
  pipe_->SendSubnegotiation(OPT_TERMINAL_TYPE, data, n + 1);
}

TerminalSpeedOption::TerminalSpeedOption(TelnetPipe* pipe) : pipe_(pipe) {
  pipe_->RegisterOption(this, OPT_TERMINAL_SPEED);
}

TerminalSpeedOption::~TerminalSpeedOption() { pipe_->UnregisterOption(this, OPT_TERMINAL_SPEED); }

void TerminalSpeedOption::OptionChanged(TelnetOptionHalf* half, ULONG command) {
  pipe_->OptionChanged(half, command);
}

void TerminalSpeedOption::Subnegotiation(ULONG option, UCHAR* data, ULONG length) {
  if (data == nullptr || length == 0 || data[0] != SUB_SEND) return;
  char reply[48];
  reply[0] = static_cast<char>(SUB_IS);
  int n = std::snprintf(reply + 1, sizeof(reply) - 1, "%ld,%ld", static_cast<long>(speed_), static_cast<long>(speed_));
  pipe_->SendSubnegotiation(OPT_TERMINAL_SPEED, reinterpret_cast<UCHAR*>(reply), static_cast<ULONG>(n + 1));
}
