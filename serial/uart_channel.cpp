#include "serial/uart_channel.h"

#include <cstring>

#include "core/global_heaps.h"
#include "core/debug_trace.h"
#include "serial/virtual_uart.h"

namespace {

// Masks by data bits 0 to 7; 8 or more pass bytes unchanged.
constexpr UCHAR kDataMasks[8] = {0x00, 0x01, 0x03, 0x07, 0x0F, 0x1F, 0x3F, 0x7F};

void MaskInto(UCHAR* to, const UCHAR* from, LONG n, UCHAR mask) {
  for (LONG i = 0; i < n; ++i) to[i] = from[i] & mask;
}

}  // namespace

UARTChannel::UARTChannel(VirtualUART* owner, TimerTable* table) : owner_(owner), pacer_(this, table) {}

UARTChannel::~UARTChannel() {
  UARTClient* sink = Sink();
  if (sink != nullptr) sink->DetachUART();
}

bool UARTChannel::IsTransmit() const { return &owner_->TransmitChannel() == this; }

void UARTChannel::SetSource(UARTClient* client) {
  source_.store(client, std::memory_order_release);
  holding_.store(kHolds);
  Reset();
}

void UARTChannel::SetSink(UARTClient* client) {
  sink_.store(client, std::memory_order_release);
  holding_.store(kHolds);
  Reset();
}

void UARTChannel::ClearSource(UARTClient* client) {
  pacer_.Reset();
  UARTClient* expected = client;
  source_.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

void UARTChannel::ClearSink(UARTClient* client) {
  UARTClient* expected = client;
  sink_.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

void UARTChannel::Reset() { pacer_.Reset(); }

// Any IRQL; reaches the sink only at PASSIVE_LEVEL, under its Lock.
LONG UARTChannel::Write(const UCHAR* bytes, LONG length) {
  UARTClient* source = Source();
  UARTClient* sink = Sink();
  if (source == nullptr || sink == nullptr) return length;
  if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
    holding_.store(kHolds);
    // The end of a pacing delay tells the source itself.
    if (!pacer_.Delaying()) owner_->NotifySource(this, TRANSMIT_READY_OTHER);
    return 0;
  }
  if (length <= 0) return 0;
  holding_.store(kWriting);
  LONG result = 0;
  {
    UARTClientLock lock(sink);
    for (;;) {
      if (!pacer_.MaySend()) break;
      LONG n = static_cast<LONG>(pacer_.ChunkLimit(static_cast<ULONG>(length - result)));
      LONG taken = Deliver(sink, bytes + result, n);
      if (taken > 0) {
        TraceData(bytes + result, taken);
        owner_->NoteActivity(this, static_cast<ULONG>(taken));
        result += taken;
      }
      pacer_.Account(taken > 0 ? static_cast<ULONG>(taken) : 0);
      // Refused by the sink: room it reported meanwhile was not passed on
      // (see NeedsRoomReport), so the rest is offered again at once.
      if (result == length || taken >= n || !RetryAfterRoom()) break;
    }
  }
  // Held back by the pacer, the source hears from the end of its delay.
  holding_.store(result == length ? kTaken : kHolds);
  return result;
}

// After the sink refused part of a write: true (and writing again) when
// room was reported during it; false once the source is marked as holding.
bool UARTChannel::RetryAfterRoom() {
  int seen = kRoomWhileWriting;
  if (holding_.compare_exchange_strong(seen, kWriting)) return true;
  seen = kWriting;
  if (holding_.compare_exchange_strong(seen, kHolds)) return false;
  holding_.store(kWriting);  // room was reported between the two
  return true;
}

bool UARTChannel::NeedsRoomReport() {
  int s = holding_.load();
  for (;;) {
    if (s == kHolds) return true;
    if (s != kWriting) return false;  // nothing held, or room already noted
    if (holding_.compare_exchange_weak(s, kRoomWhileWriting)) return false;
  }
}

// Under the sink's Lock. Narrow characters are masked in a copy; the trace
// still shows what the source wrote.
LONG UARTChannel::Deliver(UARTClient* sink, const UCHAR* bytes, LONG n) {
  ULONG dataBits = owner_->DataBits();
  if (dataBits >= 8) return sink->ReceiveData(bytes, n);
  UCHAR mask = kDataMasks[dataBits];
  auto* copy = static_cast<UCHAR*>(HeapAllocate(uartHeap, static_cast<SIZE_T>(n)));
  if (copy != nullptr) {
    MaskInto(copy, bytes, n, mask);
    LONG result = sink->ReceiveData(copy, n);
    HeapFree(uartHeap, copy);
    return result;
  }
  // No memory for the copy: deliver a first piece from the stack rather than
  // nothing, so the write never waits for a notification that will not come.
  UCHAR piece[kFallbackChunk];
  LONG m = n < static_cast<LONG>(kFallbackChunk) ? n : static_cast<LONG>(kFallbackChunk);
  MaskInto(piece, bytes, m, mask);
  return sink->ReceiveData(piece, m);
}

// Any IRQL; above PASSIVE_LEVEL the notification is posted to the worker.
LONG UARTChannel::NotifySink(ULONG reason) {
  UARTClient* target = Sink();
  if (target == nullptr) return 0;
  if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
    // The other channel's source is this channel's sink.
    owner_->NotifySource(&owner_->OtherChannel(*this), TRANSMIT_READY_OTHER);
    return 0;
  }
  UARTClientLock lock(target);
  return target->TransmitReady(reason);
}

// Any IRQL; above PASSIVE_LEVEL the notification is posted to the worker.
LONG UARTChannel::NotifySource(ULONG reason) {
  UARTClient* target = Source();
  if (target == nullptr) return 0;
  if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
    owner_->NotifySource(this, TRANSMIT_READY_OTHER);
    return 0;
  }
  UARTClientLock lock(target);
  return target->TransmitReady(reason);
}

void UARTChannel::EnablePacing(bool enabled) {
  pacingEnabled_ = enabled;
  pacer_.SetRate(enabled ? RateForBaud(owner_->Baud()) : 0);
}

void UARTChannel::SetBaudRate(ULONG baud) {
  owner_->SetBaudRate(this, baud);
  if (!pacingEnabled_) return;
  ULONG rate = RateForBaud(baud);
  if (rate == pacer_.Rate()) return;
  if (rate != 0) {
    pacer_.SetRate(rate);
    return;
  }
  pacer_.Reset();  // below 84 baud: no pacing
  NotifySink(TRANSMIT_READY_OTHER);
}

void UARTChannel::FlushRX() {
  if (Sink() != nullptr) owner_->FlushRX(this);
}

void UARTChannel::FlushTX() {
  pacer_.ClearWindow();
  if (Sink() != nullptr) owner_->FlushTX(this);
}

void UARTChannel::ReportCommErrors(ULONG errors) {
  UARTClient* sink = Sink();
  if (sink == nullptr) return;
  static constexpr struct {
    ULONG bit;
    const char* text;
  } kErrorTexts[] = {{CE_FRAME, "CE_FRAME "},
                     {CE_RXPARITY, "CE_RXPARITY "},
                     {CE_RXOVER, "CE_RXOVERRUN "},
                     {CE_TXFULL, "CE_TXFULL "},
                     {CE_OVERRUN, "CE_OVERRUN "}};
  char text[64] = "";
  for (const auto& e : kErrorTexts)
    if ((errors & e.bit) != 0) std::strcat(text, e.text);
  if (text[0] != '\0') debugTrace->Write(TRACE_TEXT, owner_->PortName(), 0, text);
  if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
    UARTClientLock lock(sink);
    sink->ReportCommErrors(errors);
  } else {
    sink->ReportCommErrors(errors);
  }
  if ((errors & CE_TXFULL) != 0) pacer_.ClearWindow();
}

void UARTChannel::TraceData(const UCHAR* bytes, LONG count) {
  if (count <= 0) return;
  ULONG kind = IsTransmit() ? TRACE_DATA_FROM_PORT : TRACE_DATA_TO_PORT;
  debugTrace->Write(kind, owner_->PortName(), static_cast<ULONG>(count), bytes);
}
