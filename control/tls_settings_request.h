// The control device's TLS settings request (CTLIOCTL_TLSSETTINGS): the
// cipher-name listing, the certificate password's encipherment, storing and
// reading back the certificate password, and the certificate test, each over
// the global key. The device has checked the request's length for its op and
// refused op 4. What reveals or changes a secret, or opens a file the caller
// names (op 1 deciphering, ops 2, 3 and 5), is for the host's administrators.
// PASSIVE_LEVEL, on the caller's thread.
#pragma once

#include "control/control_device.h"

class TlsSettingsRequest : public ControlRequestHandler {
 public:
  NTSTATUS Handle(PIRP irp) override;
};
