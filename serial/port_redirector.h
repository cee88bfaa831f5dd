// What a COM port device needs of the factory that makes its redirector.
// The redirector is the network end of the port's UART: it attaches itself
// to the VirtualUART it is built on and detaches when it is destroyed. The
// device owns it and hands it back to the factory to destroy.
#pragma once

#include "core/port_status.h"
#include "core/timer_table.h"
#include "serial/uart_client.h"

class VirtualUART;

class RedirectorFactory {
 public:
  virtual ~RedirectorFactory() = default;
  // A new redirector built on the port's UART and the UART's timer table
  // (whose worker thread runs all its timers); null when memory is short.
  // PASSIVE_LEVEL.
  virtual UARTClient* createServer(VirtualUART* uart, TimerTable* table) = 0;
  // Destroys a redirector this factory made. PASSIVE_LEVEL.
  virtual void destroy(UARTClient* redirector) = 0;
  // The port was removed: the redirector ends its connection now, with that
  // reason, instead of keeping it through the port's close delay.
  // PASSIVE_LEVEL.
  virtual void PortRemoved(UARTClient* redirector) {}
  // For the status binding: the redirector's name for its connection record
  // (null: the port's own name) and the slot into which its ConnectionInfo
  // writer is stored (null: none).
  virtual PortNameSource* StatusSource(UARTClient* redirector) { return nullptr; }
  virtual ConnectionInfo** StatusSlot(UARTClient* redirector) { return nullptr; }
};
