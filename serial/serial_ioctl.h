// The serial I/O control requests as applications send them: the request
// codes (METHOD_BUFFERED on FILE_DEVICE_SERIAL_PORT, any access), the
// request records in their published layouts, and the constants their fields
// take. Shared by the COM port device and by the programs that talk to it.
#pragma once

#include <cstddef>

#include "platform/io/io.h"

constexpr ULONG SerialIoctl(ULONG function) {
  return CTL_CODE(FILE_DEVICE_SERIAL_PORT, function, METHOD_BUFFERED, FILE_ANY_ACCESS);
}

constexpr ULONG IOCTL_SERIAL_SET_BAUD_RATE = SerialIoctl(1);
constexpr ULONG IOCTL_SERIAL_SET_QUEUE_SIZE = SerialIoctl(2);
constexpr ULONG IOCTL_SERIAL_SET_LINE_CONTROL = SerialIoctl(3);
constexpr ULONG IOCTL_SERIAL_SET_BREAK_ON = SerialIoctl(4);
constexpr ULONG IOCTL_SERIAL_SET_BREAK_OFF = SerialIoctl(5);
constexpr ULONG IOCTL_SERIAL_IMMEDIATE_CHAR = SerialIoctl(6);
constexpr ULONG IOCTL_SERIAL_SET_TIMEOUTS = SerialIoctl(7);
constexpr ULONG IOCTL_SERIAL_GET_TIMEOUTS = SerialIoctl(8);
constexpr ULONG IOCTL_SERIAL_SET_DTR = SerialIoctl(9);
constexpr ULONG IOCTL_SERIAL_CLR_DTR = SerialIoctl(10);
constexpr ULONG IOCTL_SERIAL_RESET_DEVICE = SerialIoctl(11);
constexpr ULONG IOCTL_SERIAL_SET_RTS = SerialIoctl(12);
constexpr ULONG IOCTL_SERIAL_CLR_RTS = SerialIoctl(13);
constexpr ULONG IOCTL_SERIAL_SET_XOFF = SerialIoctl(14);
constexpr ULONG IOCTL_SERIAL_SET_XON = SerialIoctl(15);
constexpr ULONG IOCTL_SERIAL_GET_WAIT_MASK = SerialIoctl(16);
constexpr ULONG IOCTL_SERIAL_SET_WAIT_MASK = SerialIoctl(17);
constexpr ULONG IOCTL_SERIAL_WAIT_ON_MASK = SerialIoctl(18);
constexpr ULONG IOCTL_SERIAL_PURGE = SerialIoctl(19);
constexpr ULONG IOCTL_SERIAL_GET_BAUD_RATE = SerialIoctl(20);
constexpr ULONG IOCTL_SERIAL_GET_LINE_CONTROL = SerialIoctl(21);
constexpr ULONG IOCTL_SERIAL_GET_CHARS = SerialIoctl(22);
constexpr ULONG IOCTL_SERIAL_SET_CHARS = SerialIoctl(23);
constexpr ULONG IOCTL_SERIAL_GET_HANDFLOW = SerialIoctl(24);
constexpr ULONG IOCTL_SERIAL_SET_HANDFLOW = SerialIoctl(25);
constexpr ULONG IOCTL_SERIAL_GET_MODEMSTATUS = SerialIoctl(26);
constexpr ULONG IOCTL_SERIAL_GET_COMMSTATUS = SerialIoctl(27);
constexpr ULONG IOCTL_SERIAL_XOFF_COUNTER = SerialIoctl(28);
constexpr ULONG IOCTL_SERIAL_GET_PROPERTIES = SerialIoctl(29);
constexpr ULONG IOCTL_SERIAL_GET_DTRRTS = SerialIoctl(30);
constexpr ULONG IOCTL_SERIAL_LSRMST_INSERT = SerialIoctl(31);
constexpr ULONG IOCTL_SERIAL_CONFIG_SIZE = SerialIoctl(32);
constexpr ULONG IOCTL_SERIAL_GET_COMMCONFIG = SerialIoctl(33);
constexpr ULONG IOCTL_SERIAL_SET_COMMCONFIG = SerialIoctl(34);
constexpr ULONG IOCTL_SERIAL_GET_STATS = SerialIoctl(35);
constexpr ULONG IOCTL_SERIAL_CLEAR_STATS = SerialIoctl(36);
static_assert(IOCTL_SERIAL_SET_BAUD_RATE == 0x1B0004 && IOCTL_SERIAL_CLEAR_STATS == 0x1B0090);

struct SERIAL_BAUD_RATE {
  ULONG BaudRate;
};
struct SERIAL_QUEUE_SIZE {
  ULONG InSize;
  ULONG OutSize;
};
struct SERIAL_LINE_CONTROL {
  UCHAR StopBits;
  UCHAR Parity;
  UCHAR WordLength;
};
struct SERIAL_TIMEOUTS {
  ULONG ReadIntervalTimeout;
  ULONG ReadTotalTimeoutMultiplier;
  ULONG ReadTotalTimeoutConstant;
  ULONG WriteTotalTimeoutMultiplier;
  ULONG WriteTotalTimeoutConstant;
};
struct SERIAL_CHARS {
  UCHAR EofChar;
  UCHAR ErrorChar;
  UCHAR BreakChar;
  UCHAR EventChar;
  UCHAR XonChar;
  UCHAR XoffChar;
};
struct SERIAL_HANDFLOW {
  ULONG ControlHandShake;
  ULONG FlowReplace;
  LONG XonLimit;
  LONG XoffLimit;
};
struct SERIAL_STATUS {
  ULONG Errors;
  ULONG HoldReasons;
  ULONG AmountInInQueue;
  ULONG AmountInOutQueue;
  BOOLEAN EofReceived;
  BOOLEAN WaitForImmediate;
};
struct SERIAL_XOFF_COUNTER {
  ULONG Timeout;
  LONG Counter;
  UCHAR XoffChar;
};
struct SERIAL_COMMPROP {
  USHORT PacketLength;
  USHORT PacketVersion;
  ULONG ServiceMask;
  ULONG Reserved1;
  ULONG MaxTxQueue;
  ULONG MaxRxQueue;
  ULONG MaxBaud;
  ULONG ProvSubType;
  ULONG ProvCapabilities;
  ULONG SettableParams;
  ULONG SettableBaud;
  USHORT SettableData;
  USHORT SettableStopParity;
  ULONG CurrentTxQueue;
  ULONG CurrentRxQueue;
  ULONG ProvSpec1;
  ULONG ProvSpec2;
  WCHAR ProvChar[1];
};
struct SERIALPERF_STATS {
  ULONG ReceivedCount;
  ULONG TransmittedCount;
  ULONG FrameErrorCount;
  ULONG SerialOverrunErrorCount;
  ULONG BufferOverrunErrorCount;
  ULONG ParityErrorCount;
};
static_assert(sizeof(SERIAL_LINE_CONTROL) == 3 && sizeof(SERIAL_TIMEOUTS) == 20 && sizeof(SERIAL_CHARS) == 6);
static_assert(sizeof(SERIAL_HANDFLOW) == 16 && sizeof(SERIAL_STATUS) == 20 && sizeof(SERIAL_XOFF_COUNTER) == 12);
static_assert(sizeof(SERIAL_COMMPROP) == 64 && offsetof(SERIAL_COMMPROP, CurrentTxQueue) == 44);
static_assert(sizeof(SERIALPERF_STATS) == 24);

// Line control.
constexpr UCHAR STOP_BIT_1 = 0;
constexpr UCHAR STOP_BITS_1_5 = 1;
constexpr UCHAR STOP_BITS_2 = 2;
constexpr UCHAR NO_PARITY = 0;
constexpr UCHAR ODD_PARITY = 1;
constexpr UCHAR EVEN_PARITY = 2;
constexpr UCHAR MARK_PARITY = 3;
constexpr UCHAR SPACE_PARITY = 4;

// Events (wait masks).
constexpr ULONG SERIAL_EV_RXCHAR = 0x0001;
constexpr ULONG SERIAL_EV_RXFLAG = 0x0002;
constexpr ULONG SERIAL_EV_TXEMPTY = 0x0004;
constexpr ULONG SERIAL_EV_CTS = 0x0008;
constexpr ULONG SERIAL_EV_DSR = 0x0010;
constexpr ULONG SERIAL_EV_RLSD = 0x0020;
constexpr ULONG SERIAL_EV_BREAK = 0x0040;
constexpr ULONG SERIAL_EV_ERR = 0x0080;
constexpr ULONG SERIAL_EV_RING = 0x0100;
constexpr ULONG SERIAL_EV_PERR = 0x0200;
constexpr ULONG SERIAL_EV_RX80FULL = 0x0400;
constexpr ULONG SERIAL_EV_EVENT1 = 0x0800;
constexpr ULONG SERIAL_EV_EVENT2 = 0x1000;

// Purge.
constexpr ULONG SERIAL_PURGE_TXABORT = 0x1;
constexpr ULONG SERIAL_PURGE_RXABORT = 0x2;
constexpr ULONG SERIAL_PURGE_TXCLEAR = 0x4;
constexpr ULONG SERIAL_PURGE_RXCLEAR = 0x8;

// Errors (GET_COMMSTATUS).
constexpr ULONG SERIAL_ERROR_BREAK = 0x1;
constexpr ULONG SERIAL_ERROR_FRAMING = 0x2;
constexpr ULONG SERIAL_ERROR_OVERRUN = 0x4;
constexpr ULONG SERIAL_ERROR_QUEUEOVERRUN = 0x8;
constexpr ULONG SERIAL_ERROR_PARITY = 0x10;

// Hold reasons.
constexpr ULONG SERIAL_TX_WAITING_FOR_CTS = 0x1;
constexpr ULONG SERIAL_TX_WAITING_FOR_DSR = 0x2;
constexpr ULONG SERIAL_TX_WAITING_FOR_DCD = 0x4;

// Handflow: ControlHandShake.
constexpr ULONG SERIAL_DTR_CONTROL = 0x01;
constexpr ULONG SERIAL_DTR_HANDSHAKE = 0x02;
constexpr ULONG SERIAL_CTS_HANDSHAKE = 0x08;
constexpr ULONG SERIAL_DSR_HANDSHAKE = 0x10;
constexpr ULONG SERIAL_DCD_HANDSHAKE = 0x20;
constexpr ULONG SERIAL_CONTROL_INVALID = 0x7FFFFF84;
// Handflow: FlowReplace.
constexpr ULONG SERIAL_AUTO_TRANSMIT = 0x01;
constexpr ULONG SERIAL_AUTO_RECEIVE = 0x02;
constexpr ULONG SERIAL_ERROR_CHAR = 0x04;
constexpr ULONG SERIAL_NULL_STRIPPING = 0x08;
constexpr ULONG SERIAL_BREAK_CHAR = 0x10;
constexpr ULONG SERIAL_RTS_CONTROL = 0x40;
constexpr ULONG SERIAL_RTS_HANDSHAKE = 0x80;
constexpr ULONG SERIAL_FLOW_INVALID = 0x7FFFFF20;

// Modem status register image.
constexpr ULONG SERIAL_MSR_DCTS = 0x01;
constexpr ULONG SERIAL_MSR_DDSR = 0x02;
constexpr ULONG SERIAL_MSR_TERI = 0x04;
constexpr ULONG SERIAL_MSR_DDCD = 0x08;
constexpr ULONG SERIAL_MSR_CTS = 0x10;
constexpr ULONG SERIAL_MSR_DSR = 0x20;
constexpr ULONG SERIAL_MSR_RI = 0x40;
constexpr ULONG SERIAL_MSR_DCD = 0x80;

// In-band line and modem status (LSRMST_INSERT).
constexpr UCHAR SERIAL_LSRMST_ESCAPE = 0x00;
constexpr UCHAR SERIAL_LSRMST_LSR_DATA = 0x01;
constexpr UCHAR SERIAL_LSRMST_LSR_NODATA = 0x02;
constexpr UCHAR SERIAL_LSRMST_MST = 0x03;

// Properties.
constexpr ULONG SERIAL_SP_SERIALCOMM = 0x1;
constexpr ULONG SERIAL_SP_RS232 = 0x1;
constexpr ULONG SERIAL_BAUD_USER = 0x10000000;
