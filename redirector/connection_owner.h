// The interface through which a port's connection reports to its session,
// in the order of its operations.
#pragma once

#include "net/socket.h"

class ConnectionOwner {
 public:
  virtual void EngineReady(bool ready) = 0;
  virtual void ReportState(ULONG state) = 0;
  virtual const char* GetPortName() = 0;
  virtual void SessionStarted(ULONG flags, ULONG baud, ULONG baud2) = 0;
  virtual void SessionDetail1(ULONG value) = 0;
  virtual void SessionDetail2(ULONG value) = 0;
  // The server reported a break.
  virtual void BreakReceived() = 0;
  // CE_ bits.
  virtual void ReportCommErrors(ULONG errors) = 0;
  // UARTLines bits.
  virtual void ModemStateChanged(ULONG value, ULONG mask) = 0;
  virtual void ComPortControlNegotiated(bool negotiated) = 0;
  virtual void RetryPending() = 0;
  virtual void RetryEnded() = 0;
  virtual void SessionNegotiated() = 0;
  virtual void SessionClosed(ULONG status, ULONG closeCode, const char* text) = 0;
  virtual void Spare14() = 0;
  virtual void SessionFailed(ULONG status) = 0;
  virtual void ConnectionLost(int result) = 0;
  virtual void SessionConnected(int result, SocketAddress address) = 0;
  virtual void SetNote(const char* text) = 0;
  virtual void Spare19() = 0;
  virtual void DataReceived() = 0;
  virtual void RequestDrain() = 0;
  virtual void Log(const char* text) = 0;

 protected:
  ~ConnectionOwner() = default;
};
