// What a COM port device needs of its redirector and of the factory that
// makes it. The redirector is the network end of the port's UART: it attaches
// itself to the VirtualUART it is built on and detaches when it is deleted.
// The device owns it and deletes it through this interface.
#pragma once

#include "core/port_status.h"
#include "core/timer_table.h"
#include "serial/uart_client.h"

class VirtualUART;

class PortRedirector : public UARTClient {
 public:
  virtual ~PortRedirector() = default;
  // The name its connection record is published under, and the slot into
  // which the status binding stores the redirector's ConnectionInfo writer.
  virtual PortNameSource* StatusSource() = 0;
  virtual ConnectionInfo** StatusSlot() = 0;
};

class RedirectorFactory {
 public:
  virtual ~RedirectorFactory() = default;
  // A new redirector built on the port's UART and the UART's timer table
  // (whose worker thread runs all its timers); null when memory is short.
  // PASSIVE_LEVEL.
  virtual PortRedirector* createServer(VirtualUART* uart, TimerTable* table) = 0;
};
