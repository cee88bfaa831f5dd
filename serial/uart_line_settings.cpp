// The line settings of a VirtualUART: the setters that carry baud, framing,
// flow control, XON/XOFF requests, modem lines, flushes and notifications to
// the other end, the trace lines they write, and the replay of the calls that
// were posted above PASSIVE_LEVEL.
#include <cstdio>
#include <cstring>

#include "serial/virtual_uart.h"

namespace {

constexpr const char* kDriverName = "CSSerial";
constexpr const char* kDriverVersion = "4.8.4";

// Replay order of posted work.
constexpr ULONG kPendingReplayOrder[] = {PENDING_BAUD,          PENDING_LINE_CONTROL,         PENDING_FLUSH_TX,
                                         PENDING_PORT_TRANSMIT_READY, PENDING_NET_TRANSMIT_READY, PENDING_FLUSH_RX,
                                         PENDING_FLOW_CONTROL,  PENDING_XON_XOFF,             PENDING_MODEM_LINES,
                                         PENDING_LINE_STATE};

const char* StopText(ULONG stopCode, ULONG dataBits) {
  if (stopCode == 1) return "1";
  return dataBits == 5 ? "1.5" : "2";
}

// Appends to a fixed text buffer.
class Line {
 public:
  void Add(const char* text) { std::strncat(text_, text, sizeof(text_) - std::strlen(text_) - 1); }
  void Add(const char* name, bool on) {
    Add(name);
    Add(on ? "1 " : "0 ");
  }
  bool Empty() const { return text_[0] == '\0'; }
  const char* Text() const { return text_; }

 private:
  char text_[256] = "";
};

}  // namespace

// ---- trace texts -------------------------------------------------------------------------

void VirtualUART::TraceFlow(ULONG previous, ULONG flow) {
  static constexpr struct {
    ULONG bit;
    const char* name;
  } kInput[] = {{FLOW_RTS, "RTSFlow: "}, {FLOW_IN_XON, "InXONFlow: "}, {FLOW_DTR, "DTRFlow: "}},
    kOutput[] = {{FLOW_CTS, "CTSFlow: "}, {FLOW_OUT_XON, "OutXONFlow: "}, {FLOW_DSR, "DSRFlow: "}};
  ULONG changed = previous ^ flow;
  Line line;
  if ((changed & FLOW_INPUT_GROUP) != 0) {
    if ((flow & FLOW_INPUT_GROUP) == 0) {
      line.Add("InFlow None ");
    } else {
      for (const auto& f : kInput)
        if ((changed & f.bit) != 0) line.Add(f.name, (flow & f.bit) != 0);
    }
  }
  if ((changed & FLOW_OUTPUT_GROUP) != 0) {
    if ((flow & FLOW_OUTPUT_GROUP) == 0) {
      line.Add("OutFlow None ");
    } else {
      for (const auto& f : kOutput)
        if ((changed & f.bit) != 0) line.Add(f.name, (flow & f.bit) != 0);
    }
  }
  if (!line.Empty()) Trace(line.Text());
}

void VirtualUART::TraceLines(ULONG value, ULONG mask) {
  static constexpr struct {
    ULONG bit;
    const char* name;
  } kLines[] = {{LINE_DTR, "DTR: "}, {LINE_RTS, "RTS: "}, {LINE_BREAK, "BREAK: "}, {LINE_CTS, "CTS: "},
                {LINE_DSR, "DSR: "}, {LINE_RING, "RING: "}, {LINE_CD, "CD: "}};
  Line line;
  for (const auto& l : kLines)
    if ((mask & l.bit) != 0) line.Add(l.name, (value & l.bit) != 0);
  if (!line.Empty()) Trace(line.Text());
}

// The settings dump of an open.
void VirtualUART::TraceSettings() {
  if (!AtPassive()) return;
  char text[96];
  std::snprintf(text, sizeof(text), "Driver: %.31s %s", kDriverName, kDriverVersion);
  Trace(text);
  Trace("Current UART Settings:");
  lock_.Lock();
  ULONG baud = baud_, dataBits = dataBits_, parity = parity_, stopCode = stopCode_, flow = flowBits_,
        lines = lineWord_;
  lock_.Unlock();
  std::snprintf(text, sizeof(text), "Baud: %08ld", static_cast<long>(baud));
  Trace(text);
  std::snprintf(text, sizeof(text), "Framing: %02d,%c,%s", static_cast<int>(dataBits), static_cast<char>(parity),
                StopText(stopCode, dataBits));
  Trace(text);
  TraceFlow(0, flow);
  TraceLines(lines, LINE_DTR | LINE_RTS | LINE_CTS | LINE_DSR | LINE_CD);
}

// ---- setters -------------------------------------------------------------------------------

// Any IRQL: records posted work and wakes the worker.
void VirtualUART::Post(ULONG work) {
  pendingWork_ |= work;  // under lock_
  lock_.Unlock();
  WakeTimerThread(this);
}

void VirtualUART::SetBaudRate(UARTChannel* channel, ULONG baud) {
  if (!AtPassive()) {
    lock_.Lock();
    postedBaud_ = baud;
    Post(PENDING_BAUD);
    return;
  }
  if (UARTClient* sink = channel->Sink()) {
    if (baud != Baud()) {
      char text[32];
      std::snprintf(text, sizeof(text), "Baud: %08ld", static_cast<long>(baud));
      Trace(text);
    }
    UARTClientLock lock(sink);
    sink->SetBaudRate(baud);
  }
  lock_.Lock();
  baud_ = baud;
  lock_.Unlock();
}

void VirtualUART::SetLineControl(UARTChannel* channel, ULONG dataBits, ULONG parity, ULONG stopCode) {
  if (!AtPassive()) {
    lock_.Lock();
    postedDataBits_ = dataBits;
    postedParity_ = parity;
    postedStopCode_ = stopCode;
    Post(PENDING_LINE_CONTROL);
    return;
  }
  if (UARTClient* sink = channel->Sink()) {
    lock_.Lock();
    bool changed = dataBits != dataBits_ || parity != parity_ || stopCode != stopCode_;
    lock_.Unlock();
    if (changed) {
      char text[48];
      std::snprintf(text, sizeof(text), "Framing: %02d,%c,%s", static_cast<int>(dataBits), static_cast<char>(parity),
                    StopText(stopCode, dataBits));
      Trace(text);
    }
    UARTClientLock lock(sink);
    sink->SetLineControl(dataBits, parity, stopCode);
  }
  lock_.Lock();
  dataBits_ = dataBits;
  parity_ = parity;
  stopCode_ = stopCode;
  lock_.Unlock();
}

void VirtualUART::SetFlowControl(UARTChannel* channel, ULONG flow) {
  if (!AtPassive()) {
    lock_.Lock();
    postedFlow_ = flow;
    Post(PENDING_FLOW_CONTROL);
    return;
  }
  if (UARTClient* sink = channel->Sink()) {
    TraceFlow(FlowBits(), flow);
    UARTClientLock lock(sink);
    sink->SetFlowControl(flow);
  }
  lock_.Lock();
  flowBits_ = flow;
  lock_.Unlock();
}

void VirtualUART::SetXonXoff(UARTChannel* channel, ULONG request) {
  if (!AtPassive()) {
    lock_.Lock();
    postedXonXoff_ = request;
    Post(PENDING_XON_XOFF);
    return;
  }
  Trace(request == 1 ? "SETXON" : "SETXOFF");
  if (UARTClient* sink = channel->Sink()) {
    UARTClientLock lock(sink);
    sink->SetXonXoff(request);
  }
  lock_.Lock();
  postedXonXoff_ = 0;
  lock_.Unlock();
}

void VirtualUART::SetModemLines(UARTChannel* channel, ULONG value, ULONG mask) {
  if (mask == LINE_RX_DRAINED) {
    SetDrainedMark(value);
    return;
  }
  if (!AtPassive()) {
    lock_.Lock();
    postedModemValue_ = (postedModemValue_ & ~mask) | (value & mask);
    postedModemMask_ |= mask;
    Post(PENDING_MODEM_LINES);
    return;
  }
  if (mask != 0) TraceLines(value, mask);
  if (UARTClient* sink = channel->Sink()) {
    UARTClientLock lock(sink);
    sink->SetModemLines(value, mask);
  }
  lock_.Lock();
  lineWord_ = (lineWord_ & ~mask) | (value & mask);
  ULONG word = lineWord_;
  lock_.Unlock();
  if (publisher_ != nullptr) publisher_->SetLineState(word);
}

// The port's own mark, which no trace, redirector or port sees: it goes into
// the line word at once, at any level, and to the published line state when
// it changes. Above PASSIVE_LEVEL the worker publishes it; while received
// data keeps the receive idle timer armed, the worker's next pass does so
// (within kIdleMs) without being woken for it: a port whose application
// reads behind its data flips the mark at every read.
void VirtualUART::SetDrainedMark(ULONG value) {
  const bool passive = AtPassive();  // before the lock raises the level
  lock_.Lock();
  const ULONG before = lineWord_;
  lineWord_ = (lineWord_ & ~static_cast<ULONG>(LINE_RX_DRAINED)) | (value & LINE_RX_DRAINED);
  if (lineWord_ == before || publisher_ == nullptr) {
    lock_.Unlock();
    return;
  }
  if (passive) {
    lock_.Unlock();
    publisher_->SetLineState(LineWord());
    return;
  }
  pendingWork_ |= PENDING_LINE_STATE;
  // Seen armed under the lock: the idle timer's last pass looks at the
  // pending work after it cleared the flag.
  const bool passDue = rxIdle_.armed.load();
  lock_.Unlock();
  if (!passDue) WakeTimerThread(this);
}

void VirtualUART::FlushRX(UARTChannel* channel) {
  if (!AtPassive()) {
    lock_.Lock();
    Post(PENDING_FLUSH_RX);
    return;
  }
  if (UARTClient* sink = channel->Sink()) {
    Trace("FlushRX");
    UARTClientLock lock(sink);
    sink->FlushRX();
  }
}

void VirtualUART::FlushTX(UARTChannel* channel) {
  if (!AtPassive()) {
    lock_.Lock();
    Post(PENDING_FLUSH_TX);
    return;
  }
  if (UARTClient* sink = channel->Sink()) {
    Trace("FlushTX");
    UARTClientLock lock(sink);
    sink->FlushTX();
  }
}

void VirtualUART::NotifySource(UARTChannel* channel, ULONG reason) {
  if (!AtPassive()) {
    lock_.Lock();
    Post(channel == &transmit_ ? PENDING_PORT_TRANSMIT_READY : PENDING_NET_TRANSMIT_READY);
    return;
  }
  channel->NotifySource(reason);
}

// Worker thread: replays what was posted, in the fixed order, with reason 1
// for the notifications.
void VirtualUART::ReplayPending() {
  lock_.Lock();
  ULONG work = pendingWork_;
  pendingWork_ = 0;
  ULONG baud = postedBaud_, dataBits = postedDataBits_, parity = postedParity_, stopCode = postedStopCode_,
        flow = postedFlow_, xonXoff = postedXonXoff_, modemValue = postedModemValue_, modemMask = postedModemMask_;
  if ((work & PENDING_MODEM_LINES) != 0) {
    postedModemValue_ = 0;
    postedModemMask_ = 0;
  }
  lock_.Unlock();
  for (ULONG bit : kPendingReplayOrder) {
    if ((work & bit) == 0) continue;
    switch (bit) {
      case PENDING_BAUD: SetBaudRate(&transmit_, baud); break;
      case PENDING_LINE_CONTROL: SetLineControl(&transmit_, dataBits, parity, stopCode); break;
      case PENDING_FLUSH_TX: FlushTX(&transmit_); break;
      case PENDING_PORT_TRANSMIT_READY: NotifySource(&transmit_, TRANSMIT_READY_WORKER); break;
      case PENDING_NET_TRANSMIT_READY: NotifySource(&receive_, TRANSMIT_READY_WORKER); break;
      case PENDING_FLUSH_RX: FlushRX(&transmit_); break;
      case PENDING_FLOW_CONTROL: SetFlowControl(&transmit_, flow); break;
      case PENDING_XON_XOFF: SetXonXoff(&transmit_, xonXoff); break;
      case PENDING_MODEM_LINES: SetModemLines(&transmit_, modemValue, modemMask); break;
      case PENDING_LINE_STATE:
        if (publisher_ != nullptr) publisher_->SetLineState(LineWord());
        break;
      default: break;
    }
  }
}
