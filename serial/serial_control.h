// What a COM port device asks of the control device that created it: the
// two status client lists (the event sinks of its status writers) and the
// credential prompt broker. Any of them may be null.
#pragma once

#include "core/port_status.h"
#include "serial/credential_prompt.h"

class SerialControl {
 public:
  virtual ~SerialControl() = default;
  virtual PortActivityEventSink* ActivityClients() { return nullptr; }
  virtual ConnectionInfoEventSink* ConnectionClients() { return nullptr; }
  virtual RealTimeCredentials* Credentials() { return nullptr; }
};
