// The writer interface through which a port's UART model publishes what the
// port is doing (open, line state, data flowing in each direction) to the
// port activity status table. The status binding of each serial device hands
// the UART its writer; a UART without one publishes nothing.
//
// Every operation of a writer takes the writer's mutex, so callers are at
// PASSIVE_LEVEL. The base operations do nothing and return 0.
#pragma once

#include "platform/ke/ntdef.h"

class PortActivity {
 public:
  // open 1, RX and TX active 0, line state := the UART's line word.
  virtual ULONG Opened() { return 0; }
  // open 0, RX and TX active 0.
  virtual ULONG Closed() { return 0; }
  // TX active 1; the count is not stored.
  virtual ULONG TxActive(ULONG byteCount) { return 0; }
  // RX active 1; the count is not stored.
  virtual ULONG RxActive(ULONG byteCount) { return 0; }
  virtual ULONG RxIdle() { return 0; }
  virtual ULONG TxIdle() { return 0; }
  virtual ULONG SetLineState(ULONG lineState) { return 0; }

 protected:
  ~PortActivity() = default;
};
