// The serial I/O control requests of a COM port: length checks, the
// requests that are answered here from the port's images, and the hand-over
// of the others to their handlers and queues.
#include <cstring>
#include <type_traits>

#include "serial/serial_device.h"

namespace {

template <typename T>
T In(PIRP irp) {
  T value;
  std::memcpy(&value, irp->AssociatedIrp.SystemBuffer, sizeof(T));
  return value;
}

// The record goes to the caller byte for byte: a record with padding must be
// one whose filler clears it whole first.
template <typename T>
NTSTATUS Out(PIRP irp, const T& value) {
  static_assert(std::has_unique_object_representations_v<T> || std::is_same_v<T, SERIAL_STATUS> ||
                    std::is_same_v<T, SERIAL_COMMPROP>,
                "a padded record must be cleared whole before it is filled");
  std::memcpy(irp->AssociatedIrp.SystemBuffer, &value, sizeof(T));
  return KitDevice::Complete(irp, STATUS_SUCCESS, sizeof(T));
}

}  // namespace

// PASSIVE_LEVEL.
NTSTATUS ZVSerialDevice::DeviceControl(PIRP irp) {
  NTSTATUS refusal = Refusal(irp);
  if (refusal != STATUS_SUCCESS) return Complete(irp, refusal, 0);
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  const ULONG code = s->Parameters.DeviceIoControl.IoControlCode;
  const ULONG in = s->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG out = s->Parameters.DeviceIoControl.OutputBufferLength;
  auto tooSmall = [&]() { return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0); };
  auto done = [&](NTSTATUS status) { return Complete(irp, status, 0); };
  // Requests that act on the session's queues belong to the handle that owns the open.
  auto session = [&]() { return OwnsOpen(irp); };

  switch (code) {
    case IOCTL_SERIAL_SET_BAUD_RATE:
      if (in < sizeof(SERIAL_BAUD_RATE)) return tooSmall();
      return done(IoctlSetBaudRate(In<SERIAL_BAUD_RATE>(irp)));
    case IOCTL_SERIAL_SET_QUEUE_SIZE:
      if (in < sizeof(SERIAL_QUEUE_SIZE)) return tooSmall();
      return done(STATUS_SUCCESS);
    case IOCTL_SERIAL_SET_LINE_CONTROL:
      if (in < sizeof(SERIAL_LINE_CONTROL)) return tooSmall();
      return done(IoctlSetLineControl(In<SERIAL_LINE_CONTROL>(irp)));
    case IOCTL_SERIAL_SET_BREAK_ON:
      SetOutputLines(LINE_BREAK);
      return done(STATUS_SUCCESS);
    case IOCTL_SERIAL_SET_BREAK_OFF:
      ClearOutputLines(LINE_BREAK);
      return done(STATUS_SUCCESS);
    case IOCTL_SERIAL_IMMEDIATE_CHAR:
      if (in < 1) return tooSmall();
      if (!session()) return done(STATUS_ACCESS_DENIED);
      return done(IoctlImmediateChar(In<UCHAR>(irp)));
    case IOCTL_SERIAL_SET_TIMEOUTS:
      if (in < sizeof(SERIAL_TIMEOUTS)) return tooSmall();
      IoctlSetTimeouts(In<SERIAL_TIMEOUTS>(irp));
      return done(STATUS_SUCCESS);
    case IOCTL_SERIAL_GET_TIMEOUTS:
      if (out < sizeof(SERIAL_TIMEOUTS)) return tooSmall();
      return Out(irp, Timeouts());
    case IOCTL_SERIAL_SET_DTR:
      SetOutputLines(LINE_DTR);
      return done(STATUS_SUCCESS);
    case IOCTL_SERIAL_CLR_DTR:
      ClearOutputLines(LINE_DTR);
      return done(STATUS_SUCCESS);
    case IOCTL_SERIAL_RESET_DEVICE:
      return done(STATUS_SUCCESS);
    case IOCTL_SERIAL_SET_RTS:
      SetOutputLines(LINE_RTS);
      return done(STATUS_SUCCESS);
    case IOCTL_SERIAL_CLR_RTS:
      ClearOutputLines(LINE_RTS);
      return done(STATUS_SUCCESS);
    case IOCTL_SERIAL_SET_XOFF:
    case IOCTL_SERIAL_SET_XON: {
      UARTChannel* channel = TransmitChannel();
      if (channel != nullptr) uart_.SetXonXoff(channel, code == IOCTL_SERIAL_SET_XON ? 1 : 2);
      return done(STATUS_SUCCESS);
    }
    case IOCTL_SERIAL_GET_WAIT_MASK: {
      if (out < sizeof(ULONG)) return tooSmall();
      waitLock_.Lock();
      ULONG mask = waitMask_;
      waitLock_.Unlock();
      return Out(irp, mask);
    }
    case IOCTL_SERIAL_SET_WAIT_MASK:
      if (in < sizeof(ULONG)) return tooSmall();
      if ((In<ULONG>(irp) & ~kValidWaitMask) != 0) return done(STATUS_INVALID_PARAMETER);
      if (!session()) return done(STATUS_ACCESS_DENIED);
      return waitQueue_.QueueIrp(irp);
    case IOCTL_SERIAL_WAIT_ON_MASK: {
      if (out < sizeof(ULONG)) return tooSmall();
      waitLock_.Lock();
      ULONG mask = waitMask_;
      waitLock_.Unlock();
      if (mask == 0) return done(STATUS_INVALID_PARAMETER);
      if (!session()) return done(STATUS_ACCESS_DENIED);
      return waitQueue_.QueueIrp(irp);
    }
    case IOCTL_SERIAL_PURGE:
      if (in < sizeof(ULONG)) return tooSmall();
      if (In<ULONG>(irp) >= 16) return done(STATUS_INVALID_PARAMETER);
      if (!session()) return done(STATUS_ACCESS_DENIED);
      return done(IoctlPurge(In<ULONG>(irp)));
    case IOCTL_SERIAL_GET_BAUD_RATE:
      if (out < sizeof(SERIAL_BAUD_RATE)) return tooSmall();
      return Out(irp, SERIAL_BAUD_RATE{baud_});
    case IOCTL_SERIAL_GET_LINE_CONTROL: {
      if (out < sizeof(SERIAL_LINE_CONTROL)) return done(STATUS_INVALID_PARAMETER);
      SERIAL_LINE_CONTROL answer;
      IoctlGetLineControl(&answer);
      return Out(irp, answer);
    }
    case IOCTL_SERIAL_GET_CHARS: {
      if (out < sizeof(SERIAL_CHARS)) return tooSmall();
      receiveLock_.Lock();
      SERIAL_CHARS chars = chars_;
      receiveLock_.Unlock();
      return Out(irp, chars);
    }
    case IOCTL_SERIAL_SET_CHARS:
      if (in < sizeof(SERIAL_CHARS)) return tooSmall();
      return done(IoctlSetChars(In<SERIAL_CHARS>(irp)));
    case IOCTL_SERIAL_GET_HANDFLOW:
      if (out < sizeof(SERIAL_HANDFLOW)) return tooSmall();
      return Out(irp, handflow_);
    case IOCTL_SERIAL_SET_HANDFLOW:
      if (in < sizeof(SERIAL_HANDFLOW)) return tooSmall();
      return done(IoctlSetHandflow(In<SERIAL_HANDFLOW>(irp)));
    case IOCTL_SERIAL_GET_MODEMSTATUS:
      if (out < sizeof(ULONG)) return tooSmall();
      return Out(irp, IoctlGetModemStatus());
    case IOCTL_SERIAL_GET_COMMSTATUS: {
      if (out < sizeof(SERIAL_STATUS)) return tooSmall();
      SERIAL_STATUS answer;
      IoctlGetCommStatus(&answer);
      return Out(irp, answer);
    }
    case IOCTL_SERIAL_XOFF_COUNTER:
      if (in < sizeof(SERIAL_XOFF_COUNTER)) return tooSmall();
      if (In<SERIAL_XOFF_COUNTER>(irp).Counter <= 0) return done(STATUS_INVALID_PARAMETER);
      if (!session()) return done(STATUS_ACCESS_DENIED);
      if (!Attached()) return done(STATUS_INVALID_DEVICE_STATE);
      return QueueInWriteQueue(irp);
    case IOCTL_SERIAL_GET_PROPERTIES: {
      if (out < sizeof(SERIAL_COMMPROP)) return tooSmall();
      SERIAL_COMMPROP answer;
      IoctlGetProperties(&answer);
      return Out(irp, answer);
    }
    case IOCTL_SERIAL_LSRMST_INSERT:
      if (in < 1) return tooSmall();
      return done(IoctlLsrMstInsert(In<UCHAR>(irp)));
    case IOCTL_SERIAL_CONFIG_SIZE:
      if (out < sizeof(ULONG)) return tooSmall();
      return Out(irp, ULONG{0});
    case IOCTL_SERIAL_GET_STATS: {
      if (out < sizeof(SERIALPERF_STATS)) return tooSmall();
      receiveLock_.Lock();
      SERIALPERF_STATS stats = stats_;
      receiveLock_.Unlock();
      transmitLock_.Lock();
      stats.TransmittedCount = stats_.TransmittedCount;
      transmitLock_.Unlock();
      return Out(irp, stats);
    }
    case IOCTL_SERIAL_CLEAR_STATS:
      receiveLock_.Lock();
      stats_.ReceivedCount = 0;
      receiveLock_.Unlock();
      transmitLock_.Lock();
      stats_.TransmittedCount = 0;
      transmitLock_.Unlock();
      return done(STATUS_SUCCESS);
    case IOCTL_SERIAL_GET_DTRRTS:
    case IOCTL_SERIAL_GET_COMMCONFIG:
    case IOCTL_SERIAL_SET_COMMCONFIG:
    default:
      return done(STATUS_INVALID_PARAMETER);
  }
}
