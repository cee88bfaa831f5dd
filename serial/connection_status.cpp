#include "serial/connection_status.h"

namespace {

struct StatusRow {
  ULONG status;
  const char* text;
  NTSTATUS openStatus;
};

constexpr StatusRow kRows[] = {
    {CONNECTION_NEGOTIATED, "Server connection negotiated", STATUS_SUCCESS},
    {PORT_NOT_AVAILABLE, "Server port not available", STATUS_ACCESS_DENIED},
    {PORT_OPEN_FAILED, "Unable to open the port", STATUS_INVALID_PARAMETER},
    {SERVER_HOSTNAME_INVALID, "Invalid or missing server hostname", STATUS_INVALID_PARAMETER},
    {SERVER_ADDRESS_INVALID, "Invalid or missing server IP Address", STATUS_INVALID_PARAMETER},
    {SERVER_PORT_INVALID, "Invalid or missing server port number", STATUS_INVALID_PARAMETER},
    {SERVER_REFUSED, "Server refused connection", STATUS_ACCESS_DENIED},
    {SERVER_CONNECT_FAILED, "Server network connection failed", STATUS_ACCESS_DENIED},
    {SERVER_CONNECTION_DROPPED, "Server network connection dropped", STATUS_ACCESS_DENIED},
    {SERVER_TLS_FAILED, "Server SSL/TLS Negotiation failure", STATUS_INVALID_PARAMETER},
    {SERVER_NO_COM_PORT_CONTROL, "Server does not support COM Port Control", STATUS_INVALID_PARAMETER},
    {SERVER_NO_TELNET_RESPONSE, "Server did not respond to Telnet negotiation", STATUS_INVALID_PARAMETER},
    {SERVER_NO_CREDENTIAL_PROMPT, "Server did not prompt for user credentials", STATUS_ACCESS_DENIED},
    {SERVER_CREDENTIALS_REJECTED, "Server rejected user credentials", STATUS_ACCESS_DENIED},
};

const StatusRow* Find(ULONG status) {
  for (const StatusRow& row : kRows)
    if (row.status == status) return &row;
  return nullptr;
}

}  // namespace

const char* ConnectionStatusText(ULONG status) {
  const StatusRow* row = Find(status);
  return row != nullptr ? row->text : nullptr;
}

NTSTATUS ConnectionStatusToOpenStatus(ULONG status) {
  const StatusRow* row = Find(status);
  return row != nullptr ? row->openStatus : STATUS_INVALID_PARAMETER;
}
