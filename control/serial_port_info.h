// What the control device asks of a serial device when it counts ports and
// finds a device by unit: the serial device implements this.
#pragma once

#include "platform/ke/ntdef.h"

class SerialPortInfo {
 public:
  virtual ~SerialPortInfo() = default;
  virtual LONG PortUnit() const = 0;
  virtual bool PortEnabled() const = 0;
  virtual bool PortOpen() const = 0;
};

// COM3 -> 2, COM12 -> 11; -1 for a null name, COM0 or a name without digits.
LONG UnitFromPortName(const char* name);
