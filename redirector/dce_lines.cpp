// The modem lines the port sees: the server's lines with the configured
// emulations, a received break, the pulse that signals a lost connection,
// and the DTR drop that becomes a modem escape sequence.
#include "core/tick.h"
#include "redirector/dce_redirector.h"
#include "serial/virtual_uart.h"

LONG DCERedirector::SetDTR(ULONG on) {
  connection_.StoreDTR(on);
  connection_.ComPort().SetDTR(on != 0);
  if (connection_.ComPort().IsNegotiated()) return 0;
  if (uart_ != nullptr && (uart_->LineWord() & LINE_DTR) && on == 0 && dtrEmulation_ &&
      connection_.State() == LINK_CONNECTED)
    dtrState_ = 1;
  if (dtrState_ != 0 && dtrTimer_ == nullptr) {
    ULONG elapsed = GetTickMs() - lastSend_;
    ULONG delay = elapsed > kGuardTime ? 10 : kGuardTime - elapsed;
    ArmTimer(&dtrTimer_, delay);
  }
  return 0;
}

void DCERedirector::OnDTRTimer() {
  if (connection_.State() != LINK_CONNECTED) {
    dtrState_ = 0;
    ScheduleDrain(0);
    ScheduleDeliver(0);
    return;
  }
  if (dtrState_ == 1) {
    connection_.Send("+++", 3);
    dtrState_ = 2;
    ArmTimer(&dtrTimer_, kGuardTime);
  } else if (dtrState_ == 2) {
    dtrState_ = 0;
    SetModemStatus(uart_ != nullptr ? uart_->LineWord() : 0, LINE_CD);
    ScheduleDeliver(0);
    ScheduleDrain(0);
  }
}

void DCERedirector::ModemStateChanged(ULONG value, ULONG mask) {
  if (channel_ == nullptr || uart_ == nullptr) return;
  ULONG lw = uart_->LineWord();
  const struct {
    ULONG bit;
    LONG type;
  } lines[] = {{LINE_DSR, dsrType_}, {LINE_CD, dcdType_}, {LINE_CTS, ctsType_}};
  for (const auto& l : lines) {
    if (l.type == EMULATE_NONE) continue;
    mask &= ~l.bit;
    value = (value & ~l.bit) | (lw & l.bit);
  }
  if (mask == 0) return;
  ULONG changed = mask & (value ^ lw);
  if (changed != 0) uart_->SetModemLines(channel_, value, changed);
}

void DCERedirector::BreakReceived() {
  SetModemStatus(LINE_BREAK, LINE_BREAK);
  ArmTimer(&breakTimer_, kBreakTime);
}

void DCERedirector::OnPulseTimer() {
  const ULONG lines = LINE_DSR | LINE_CD;
  if (pulseState_ == 1) {
    SetModemStatus(lines, lines);
    pulseState_ = 2;
    ArmTimer(&pulseTimer_, kPulseTime);
  } else if (pulseState_ == 2) {
    // The pulse ends at the lines' resting levels: high where emulated high.
    SetModemStatus(LinesEmulated(EMULATE_HIGH) & lines, lines);
    pulseState_ = 0;
  } else {
    pulseState_ = 0;
  }
}
