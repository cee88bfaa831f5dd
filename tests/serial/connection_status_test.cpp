// Connection status codes, their texts and open results, and the defaults of
// an end that overrides nothing.
#include "serial/connection_status.h"

#include <gtest/gtest.h>

#include "serial/uart_client.h"

namespace {

struct Row {
  ULONG status;
  const char* text;
  NTSTATUS open;
};

TEST(ConnectionStatus, CodesTextsAndOpenResults) {
  const Row rows[] = {
      {1, "Server connection negotiated", STATUS_SUCCESS},
      {0x10001, "Server port not available", STATUS_ACCESS_DENIED},
      {0x10002, "Unable to open the port", STATUS_INVALID_PARAMETER},
      {0x20001, "Invalid or missing server hostname", STATUS_INVALID_PARAMETER},
      {0x20002, "Invalid or missing server IP Address", STATUS_INVALID_PARAMETER},
      {0x20003, "Invalid or missing server port number", STATUS_INVALID_PARAMETER},
      {0x20004, "Server refused connection", STATUS_ACCESS_DENIED},
      {0x20005, "Server network connection failed", STATUS_ACCESS_DENIED},
      {0x20006, "Server network connection dropped", STATUS_ACCESS_DENIED},
      {0x30001, "Server SSL/TLS Negotiation failure", STATUS_INVALID_PARAMETER},
      {0x30002, "Server does not support COM Port Control", STATUS_INVALID_PARAMETER},
      {0x30003, "Server did not respond to Telnet negotiation", STATUS_INVALID_PARAMETER},
      {0x40001, "Server did not prompt for user credentials", STATUS_ACCESS_DENIED},
      {0x40002, "Server rejected user credentials", STATUS_ACCESS_DENIED},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.status);
    ASSERT_NE(ConnectionStatusText(r.status), nullptr);
    EXPECT_STREQ(ConnectionStatusText(r.status), r.text);
    EXPECT_EQ(ConnectionStatusToOpenStatus(r.status), r.open);
  }
  EXPECT_EQ(SERVER_PORT_INVALID, 0x20003u);
  EXPECT_EQ(SERVER_REFUSED, 0x20004u);
}

TEST(ConnectionStatus, ValuesOutsideTheTableHaveNoTextAndFailAsInvalid) {
  for (ULONG v : {0u, 2u, 0x10000u, 0x10003u, 0x20007u, 0x40003u, 0xFFFFFFFFu}) {
    EXPECT_EQ(ConnectionStatusText(v), nullptr) << v;
    EXPECT_EQ(ConnectionStatusToOpenStatus(v), STATUS_INVALID_PARAMETER) << v;
  }
}

struct BareClient : UARTClient {};

TEST(UARTClientDefaults, AnEndThatOverridesNothing) {
  BareClient c;
  UCHAR b[2] = {1, 2};
  char user[8], password[8];
  EXPECT_EQ(c.ReceiveData(b, 2), 0);
  EXPECT_EQ(c.TransmitReady(1), 0);
  EXPECT_FALSE(c.PortOpen(nullptr));
  EXPECT_FALSE(c.PortClose(nullptr));
  EXPECT_TRUE(c.PortReopen(nullptr));
  EXPECT_FALSE(c.SupportsDeferredOpen());
  EXPECT_FALSE(c.SupportsCredentialPrompt());
  EXPECT_FALSE(c.GetCredentials(user, 8, password, 8));
}

}  // namespace
