// One direction of a port's data between two UARTClient ends. The channel
// masks the bytes to the line's data bits, paces them to the baud rate when
// pacing is on, hands them to the sink, traces them for trace readers and
// reports activity to the port's status publisher. It relays "ready"
// notifications between the ends, and defers every call that arrives above
// PASSIVE_LEVEL to the port's worker thread.
//
// A VirtualUART embeds two: the transmit channel (source: the COM port,
// sink: the redirector) and the receive channel (source: the redirector,
// sink: the COM port).
#pragma once

#include <atomic>

#include "serial/uart_client.h"
#include "serial/uart_pacer.h"

class UARTChannel {
 public:
  // Used when the masked copy cannot be allocated: the write goes on in
  // pieces of this size masked on the stack.
  static constexpr ULONG kFallbackChunk = 256;

  UARTChannel(VirtualUART* owner, TimerTable* table);
  // Tells the sink (when set) DetachUART; the pacer cancels its timers.
  ~UARTChannel();
  UARTChannel(const UARTChannel&) = delete;
  UARTChannel& operator=(const UARTChannel&) = delete;

  // Set the end, then Reset (pacing off).
  void SetSource(UARTClient* client);
  void SetSink(UARTClient* client);
  // Clear the end if it is that client (ClearSource resets the pacer first).
  void ClearSource(UARTClient* client);
  void ClearSink(UARTClient* client);
  void Reset();

  // The bytes the sink accepted. With no source or no sink the bytes are
  // dropped and reported as taken. Any IRQL; above PASSIVE_LEVEL nothing is
  // delivered (0) and the source is told to send again from the worker thread.
  LONG Write(const UCHAR* bytes, LONG length);
  // TransmitReady on the sink or the source; posted to the worker above
  // PASSIVE_LEVEL (result 0).
  LONG NotifySink(ULONG reason);
  LONG NotifySource(ULONG reason);

  // PASSIVE_LEVEL; the redirector calls these under its own Lock.
  void EnablePacing(bool enabled);
  void SetBaudRate(ULONG baud);
  void FlushRX();
  void FlushTX();
  void ReportCommErrors(ULONG errors);
  void TraceData(const UCHAR* bytes, LONG count);

  // Whether a report that the sink has room again, made above PASSIVE_LEVEL
  // (where it costs the worker a wake-up), is worth passing to the source:
  // only when the sink refused part of the source's last write, or when
  // that is not known (an end changed). During a write it is noted instead,
  // and the write offers what the sink refused once more before it returns.
  bool NeedsRoomReport();

  UARTClient* Source() const { return source_.load(std::memory_order_acquire); }
  UARTClient* Sink() const { return sink_.load(std::memory_order_acquire); }
  bool PacingEnabled() const { return pacingEnabled_; }
  UARTPacer& Pacer() { return pacer_; }
  VirtualUART* Owner() const { return owner_; }

  // Bytes per 100 ms for a baud rate (0 below 84 baud).
  static ULONG RateForBaud(ULONG baud) { return baud * 6 / 500; }

 private:
  bool IsTransmit() const;
  LONG Deliver(UARTClient* sink, const UCHAR* bytes, LONG n);

  VirtualUART* owner_;
  std::atomic<UARTClient*> source_{nullptr};
  std::atomic<UARTClient*> sink_{nullptr};
  UARTPacer pacer_;
  bool RetryAfterRoom();

  bool pacingEnabled_ = false;
  // What the source holds for the sink.
  enum Holding : int { kTaken, kHolds, kWriting, kRoomWhileWriting };
  std::atomic<int> holding_{kHolds};
};
