// The control device's I/O control requests.
#include <cstring>

#include "control/caller_rights.h"
#include "control/control_device.h"
#include "control/control_requests.h"
#include "control/refusal_log.h"
#include "core/credential_store.h"
#include "core/kernel_utils.h"
#include "core/secure_wipe.h"
#include "serial/serial_device.h"

namespace {
ULONG Get32(const UCHAR* p) {
  ULONG v;
  std::memcpy(&v, p, 4);
  return v;
}
void Put32(UCHAR* p, ULONG v) { std::memcpy(p, &v, 4); }
void Put64(UCHAR* p, ULONG64 v) { std::memcpy(p, &v, 8); }
ULONG64 Get64(const UCHAR* p) {
  ULONG64 v;
  std::memcpy(&v, p, 8);
  return v;
}

// A text field of the request: at most `size` bytes, ended by a NUL inside
// the field (the copy is cut there when the caller sent none).
void CopyField(char* out, const UCHAR* field, ULONG size) {
  ULONG i = 0;
  for (; i + 1 < size && field[i]; ++i) out[i] = static_cast<char>(field[i]);
  out[i] = 0;
}
}  // namespace

NTSTATUS ControlDevice::PortCounts(UCHAR* b) {
  ULONG counters[4] = {};
  ULONG a = activityClients_.Count(), c = connectionClients_.Count();
  counters[1] = a > c ? a : c;
  KitForEachDevice(driver_, [&](KDevice* d) {
    if (d == this) return;
    bool enabled, open;
    if (auto* port = dynamic_cast<ZVSerialDevice*>(d)) {
      enabled = !port->Disabled();
      open = port->IsOpen();
    } else if (auto* info = dynamic_cast<SerialPortInfo*>(d)) {
      enabled = info->PortEnabled();
      open = info->PortOpen();
    } else {
      return;
    }
    if (!enabled) {
      ++counters[3];
      return;
    }
    ++counters[2];
    if (open) ++counters[0];
  });
  for (int i = 0; i < 4; ++i) Put32(b + 4 * i, counters[i]);
  return STATUS_SUCCESS;
}

NTSTATUS ControlDevice::Configure(PIRP irp, UCHAR* b, ULONG length) {
  ULONG type = Get32(b + 8);
  ULONG exact = ConfigureLength(type);
  if (exact == 0 || length != exact) return STATUS_INVALID_PARAMETER;
  // Reading the credential flags is open to all; every other configure
  // request changes the host's configuration.
  const bool query = type == CONFIGURE_CREDENTIALS && Get32(b + 12) == 1;
  if (!query && !CallerIsAdministrator(irp)) return STATUS_ACCESS_DENIED;
  if (type == CONFIGURE_PORTLIST) return portList_ ? portList_->Handle(irp) : STATUS_INVALID_DEVICE_REQUEST;
  if (type != CONFIGURE_CREDENTIALS) return STATUS_SUCCESS;
  ULONG subtype = Get32(b + 12);
  if (subtype == 0) {
    char user[64], password[64];
    if (IsTerminalServer()) {
      user[0] = password[0] = 0;
    } else {
      CopyField(user, b + 20, 64);
      CopyField(password, b + 84, 64);
    }
    bool ok = SetStoredCredentials(b[16] != 0, user, password);
    SecureWipe(password, sizeof(password));
    SecureWipe(b + 84, 64);  // the clear password goes no further than the store
    return ok ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
  }
  if (subtype == 1) {
    bool windowsLogon = false, prompted = false;
    QueryStoredCredentials(&windowsLogon, &prompted);
    Put32(b + 16, windowsLogon ? 1 : 0);
    Put32(b + 20, prompted ? 1 : 0);
    return STATUS_SUCCESS;
  }
  return STATUS_INVALID_PARAMETER;
}

NTSTATUS ControlDevice::TakePlace(ClientQuota& quota, PIRP irp) {
  auto* s = IoGetCurrentIrpStackLocation(irp);
  char user[ClientQuota::kUserSize];
  if (!CallerUserSidText(user, sizeof user)) return STATUS_ACCESS_DENIED;
  char why[ClientQuota::kUserSize + 128];
  NTSTATUS status = quota.Take(s->FileObject, user, CallerIsAdministrator(irp), why, sizeof why);
  if (!NT_SUCCESS(status)) {
    const ULONG code = s->MajorFunction == IRP_MJ_DEVICE_CONTROL ? s->Parameters.DeviceIoControl.IoControlCode : 0;
    LogRefusal(s->DeviceObject, status, s->MajorFunction, code, why);
  }
  return status;
}

NTSTATUS ControlDevice::StatusOpen(PIRP irp, bool activity) {
  auto* s = IoGetCurrentIrpStackLocation(irp);
  auto* b = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
  bool wide = !IoIs32bitProcess(irp);
  HANDLE event = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(wide ? Get64(b) : Get32(b)));
  PVOID file = s->FileObject;
  NTSTATUS room = TakePlace(statusClientQuota_, irp);
  if (!NT_SUCCESS(room)) return room;
  PVOID block = activity ? activityClients_.AddClient(event, file) : connectionClients_.AddClient(event, file);
  if (block == nullptr) statusClientQuota_.Give(file);
  PVOID flags = activity ? activityClients_.FindEventFlags(file) : connectionClients_.FindEventFlags(file);
  if (wide) {
    Put64(b + 8, reinterpret_cast<ULONG_PTR>(block));
    Put64(b + 16, reinterpret_cast<ULONG_PTR>(flags));
  } else {
    Put32(b + 4, static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(block)));
    Put32(b + 8, static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(flags)));
  }
  // A client that could not be made leaves no flag block for this file
  // unless an earlier open of the same file made one.
  return block == nullptr ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
}

NTSTATUS ControlDevice::DeviceControl(PIRP irp) {
  irp->IoStatus.Information = 0;
  auto* s = IoGetCurrentIrpStackLocation(irp);
  const ULONG code = s->Parameters.DeviceIoControl.IoControlCode;
  const ULONG in = s->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG out = s->Parameters.DeviceIoControl.OutputBufferLength;
  auto* b = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
  PVOID file = s->FileObject;
  auto atLeast = [&](ULONG n) { return in >= n && b != nullptr; };
  const bool wide = !IoIs32bitProcess(irp);

  NTSTATUS status;
  switch (code) {
    case CTLIOCTL_AUTOCONFIG:
      if (!atLeast(kAutoConfigHeader)) {
        status = STATUS_BUFFER_TOO_SMALL;
      } else {
        ULONG op = Get32(b + 4), type = Get32(b + 8);
        ULONG exact = op == AUTOCONFIG_START ? (type == SESSION_SERVER        ? kAutoConfigStartServer
                                                : type == 1                    ? kAutoConfigStartType1
                                                : type == SESSION_PROXYDETECT  ? kAutoConfigStartProxyDetect
                                                : type == SESSION_PROXYTEST    ? kAutoConfigStartProxyTest
                                                                               : 0)
                      : op == AUTOCONFIG_STOP            ? kAutoConfigStop
                      : op == AUTOCONFIG_GETNOTIFICATION ? kAutoConfigGetNotification
                                                         : 0;
        // A proxy test record may carry its target's name; its size field
        // says which form it is, and the session reads that far.
        const bool namedProxyTest = op == AUTOCONFIG_START && type == SESSION_PROXYTEST &&
                                    Get32(b) == kAutoConfigStartProxyTestNamed;
        if (namedProxyTest) exact = kAutoConfigStartProxyTestNamed;
        if (exact == 0 || in != exact)
          status = STATUS_INVALID_PARAMETER;
        else if (op == AUTOCONFIG_START && type == 1)
          status = STATUS_INVALID_PARAMETER;
        else if (autoConfig_)
          status = autoConfig_->Handle(irp);
        else  // no session can be made
          status = op == AUTOCONFIG_START ? STATUS_INSUFFICIENT_RESOURCES : STATUS_INVALID_PARAMETER;
      }
      break;
    case CTLIOCTL_CONFIGURE:
      status = atLeast(16) ? Configure(irp, b, in) : STATUS_BUFFER_TOO_SMALL;
      break;
    case CTLIOCTL_PORTCOUNTS:
      status = atLeast(kPortCountsLength) ? PortCounts(b) : STATUS_BUFFER_TOO_SMALL;
      break;
    case CTLIOCTL_TRACEOPEN:
      if (!atLeast(wide ? 12 : 8)) {
        status = STATUS_BUFFER_TOO_SMALL;
      } else if (!CallerIsAdministrator(irp)) {
        status = STATUS_ACCESS_DENIED;  // a trace carries every port's data
      } else if (!NT_SUCCESS(status = TakePlace(traceReaderQuota_, irp))) {
        // a second trace on the handle, or past the caps
      } else {
        PVOID address = traceReaders_.AddTraceReader(Get32(b), file);
        if (address == nullptr) traceReaderQuota_.Give(file);
        if (wide)
          Put64(b + 4, reinterpret_cast<ULONG_PTR>(address));
        else
          Put32(b + 4, static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(address)));
        status = address ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
      }
      break;
    case CTLIOCTL_TRACERESET:
      traceReaders_.ResetTrace(file);
      return Complete(irp, STATUS_SUCCESS, 0);
    case CTLIOCTL_ACTIVITYOPEN:
    case CTLIOCTL_CONNINFOOPEN:
      status = atLeast(wide ? 24 : 12) ? StatusOpen(irp, code == CTLIOCTL_ACTIVITYOPEN) : STATUS_BUFFER_TOO_SMALL;
      break;
    case CTLIOCTL_TRACEFILTER:
      if (!atLeast(kTraceFilterLength)) {
        status = STATUS_BUFFER_TOO_SMALL;
      } else {
        traceReaders_.SetTracePortFilter(file, reinterpret_cast<const char*>(b + 4), in - 4);
        status = STATUS_SUCCESS;
      }
      break;
    case CTLIOCTL_TRACEECHO:
      if (!atLeast(kTraceEchoLength)) {
        status = STATUS_BUFFER_TOO_SMALL;
      } else {
        char prefix[18];
        CopyField(prefix, b + 4, in - 4 < 18 ? in - 4 : 18);
        traceReaders_.SetTraceEcho(file, b[0] != 0, prefix);
        status = STATUS_SUCCESS;
      }
      break;
    case CTLIOCTL_TLSSETTINGS:
      if (!atLeast(12))
        status = STATUS_UNSUCCESSFUL;
      else if (TlsSettingsLength(Get32(b + 4)) == 0 || in != TlsSettingsLength(Get32(b + 4)))
        status = STATUS_INVALID_PARAMETER;
      else if (Get32(b + 4) == 4)
        status = STATUS_INVALID_PARAMETER;
      else
        status = tlsSettings_ ? tlsSettings_->Handle(irp) : STATUS_INVALID_DEVICE_REQUEST;
      break;
    case CTLIOCTL_CREDENTIALPROMPT:
      if (!CallerIsAdministrator(irp)) {
        status = STATUS_ACCESS_DENIED;
        break;
      }
      status = credentialPrompt_ ? credentialPrompt_->Handle(irp) : STATUS_INVALID_DEVICE_REQUEST;
      if (status == STATUS_SUCCESS) {
        irp->IoStatus.Information = in < out ? in : out;
        return Complete(irp, status, irp->IoStatus.Information);
      }
      break;
    default:
      status = STATUS_INVALID_DEVICE_REQUEST;
      break;
  }
  if (status == STATUS_PENDING) return STATUS_PENDING;
  return Complete(irp, status, status == STATUS_SUCCESS ? out : 0);
}
