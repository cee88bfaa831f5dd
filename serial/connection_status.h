// The outcome of a connection attempt as a redirector reports it to its port.
// The high 16 bits are the class: 0 success, 1 port, 2 network, 3 protocol,
// 4 login.
#pragma once

#include "platform/ke/ntdef.h"

enum ConnectionStatus : ULONG {
  CONNECTION_NEGOTIATED = 1,
  PORT_NOT_AVAILABLE = 0x10001,
  PORT_OPEN_FAILED = 0x10002,
  SERVER_HOSTNAME_INVALID = 0x20001,
  SERVER_ADDRESS_INVALID = 0x20002,
  SERVER_PORT_INVALID = 0x20003,
  SERVER_REFUSED = 0x20004,
  SERVER_CONNECT_FAILED = 0x20005,
  SERVER_CONNECTION_DROPPED = 0x20006,
  SERVER_TLS_FAILED = 0x30001,
  SERVER_NO_COM_PORT_CONTROL = 0x30002,
  SERVER_NO_TELNET_RESPONSE = 0x30003,
  SERVER_NO_CREDENTIAL_PROMPT = 0x40001,
  SERVER_CREDENTIALS_REJECTED = 0x40002,
};

// A retry that the redirector has scheduled shows in the port's status
// record (its ConnectionInfo detail fields), so that status readers can tell
// when the next attempt comes: detail flag CONNECTION_DETAIL_RETRY, detail
// number the delay in ms, detail short text the time it is due, in decimal
// milliseconds of system time (since 1601-01-01 UTC). The next attempt, or
// the retry's cancellation, clears them.
constexpr ULONG CONNECTION_DETAIL_RETRY = 1;

// The status's trace text, or null for a value outside the table.
const char* ConnectionStatusText(ULONG status);
// The status with which the COM port completes an open held for this result.
NTSTATUS ConnectionStatusToOpenStatus(ULONG status);
