// What a ComPortOption calls on the connection that owns it: the
// connection's operations for the server's modem state, the outcome of the
// negotiation, its signature, the server's flow control and its message log,
// and the connection's own owner (the port session), which hears breaks and
// line errors. A connection class implements it alongside its other
// operations.
#pragma once

#include "redirector/connection_owner.h"

class ComPortOwner {
 public:
  // UARTLines bits.
  virtual void ModemStateChanged(ULONG value, ULONG mask) = 0;
  virtual void ComPortControlNegotiated(bool negotiated) = 0;
  virtual const char* GetSignature() = 0;
  virtual void FlowControlSuspended(bool suspended) = 0;
  virtual void Log(const char* text) = 0;
  // The session that owns the connection.
  virtual ConnectionOwner* GetOwner() = 0;

 protected:
  ~ComPortOwner() = default;
};
