// The connection of a port session against a scripted peer: the login
// script's answers and timers, the status each failure reports, the
// negotiation of COM Port Control and the server list forms.
#include <gtest/gtest.h>

#include "redirector/cpc_connection.h"
#include "redirector/listen_registry.h"
#include "serial/connection_status.h"
#include "tests/redirector/session_fakes.h"

using namespace sessiontest;

namespace {

class CPCConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CreateMutexObject(mutex);
    conn = std::make_unique<CPCConnection>(&owner, &factory, &timers.table, &mutex);
    lower = factory.last;
    conn->Reset();
    conn->SetTelnetMode(TELNET_OFF);
    conn->SetBinaryMode(BINARY_OFF);
    conn->SetCRMode(0);
    owner.onData = [this] {
      char buffer[512];
      while (conn->Receive(buffer, sizeof(buffer)) > 0) {
      }
    };
    timers.Fire();
  }
  void TearDown() override {
    conn.reset();
    DestroyMutexObject(mutex);
  }
  // Dials and lets the peer accept; the connection is then set up.
  void Connect(USHORT port = 4000) {
    char text[] = ",server[4000]";
    ASSERT_TRUE(conn->Dial(text));
    lower->Open(0, 0x7F000001, port);
    timers.Fire();
    ASSERT_EQ(conn->State(), LINK_CONNECTED);
  }
  void Peer(const std::string& bytes) {
    lower->Feed(bytes);
    conn->ReadyToReceive();
  }
  void Login(const char* user, const char* password) {
    conn->SetPrompts("ogin:|sername:", "assword:");
    conn->SetCredentials(user, password);
  }

  platform::clock::ManualScope manual;
  ManualTimers timers;
  MutexHolder mutex = nullptr;
  RecordingOwner owner;
  FakeFactory factory;
  std::unique_ptr<CPCConnection> conn;
  FakeStream* lower = nullptr;
};

TEST_F(CPCConnectionTest, AnswersLoginAndPasswordWithTheirTimers) {
  Login("u", "p");
  Connect();
  EXPECT_TRUE(conn->LoggingIn());
  EXPECT_TRUE(owner.Has("Log Waiting to authenticate to server"));
  EXPECT_FALSE(owner.Has("Negotiated"));

  Peer("Welcome\r\nlogin: ");
  EXPECT_EQ(lower->wire, "u");
  timers.Run(149);
  EXPECT_EQ(lower->wire, "u");
  timers.Run(1);
  EXPECT_EQ(lower->wire, "u\n");
  timers.Run(1000);  // the user name alone ends nothing while a password follows
  EXPECT_FALSE(owner.Has("Negotiated"));

  Peer("Password: ");
  EXPECT_EQ(lower->wire, "u\np");
  timers.Run(150);
  EXPECT_EQ(lower->wire, "u\np\n");
  timers.Run(349);
  EXPECT_FALSE(owner.Has("Negotiated"));
  timers.Run(1);
  EXPECT_TRUE(owner.Has("Negotiated"));
  EXPECT_FALSE(conn->LoggingIn());
  // Nothing of the login reached the session as data.
  EXPECT_FALSE(owner.Has("Data"));
  EXPECT_TRUE(owner.Has("Log Sent username to server"));
  EXPECT_TRUE(owner.Has("Log Sent password to server"));
}

TEST_F(CPCConnectionTest, UserNameAloneEndsTheLogin350msAfterItsTerminator) {
  conn->SetPrompts("ogin:", "");
  conn->SetCredentials("me", "");
  conn->SetTerminator("\r\n");
  Connect();
  Peer("login:");
  timers.Run(150);
  EXPECT_EQ(lower->wire, "me\r\n");
  timers.Run(349);
  EXPECT_FALSE(owner.Has("Negotiated"));
  timers.Run(1);
  EXPECT_TRUE(owner.Has("Negotiated"));
}

TEST_F(CPCConnectionTest, NoAnswerIsCutShortByPartialWrites) {
  Login("user", "secret");
  Connect();
  lower->sendLimit = 2;
  Peer("login:");
  Peer("password:");  // comes before the user name is out
  for (int i = 0; i < 10; ++i) conn->ReadyToSend();
  EXPECT_EQ(lower->wire, "usersecret");
  timers.Run(150);
  for (int i = 0; i < 10; ++i) conn->ReadyToSend();
  EXPECT_EQ(lower->wire, "usersecret\n");
}

TEST_F(CPCConnectionTest, FifthLoginPromptRejectsTheCredentials) {
  Login("u", "p");
  Connect();
  for (int i = 0; i < 4; ++i) {
    Peer("login:");
    timers.Run(150);
  }
  EXPECT_EQ(lower->wire, "u\nu\nu\nu\n");
  EXPECT_TRUE(owner.With("Failed").empty());
  Peer("login:");
  EXPECT_EQ(lower->wire, "u\nu\nu\nu\nu");  // the fifth answer goes out without its terminator
  EXPECT_GE(lower->closes, 1);
  EXPECT_EQ(owner.With("Failed"), std::vector<std::string>{"Failed 40002"});
  EXPECT_EQ(owner.With("Closed"),
            std::vector<std::string>{std::string("Closed 40002 0 ") + CPCConnection::kClosedPromptsAgain})
      << "this side ended it, and says why";
  EXPECT_EQ(conn->State(), LINK_IDLE);
  timers.Run(1000);
  EXPECT_EQ(lower->wire, "u\nu\nu\nu\nu");
}

// The negotiation time-out reports what went wrong, never status 0.
TEST_F(CPCConnectionTest, NegotiationTimeoutReportsItsStatus) {
  struct Case {
    const char* name;
    bool login;
    bool prompt;
    ULONG telnet;
    const char* status;
    const char* reason;  // the close message: why this side ended it
  } cases[] = {
      {"no prompt", true, false, TELNET_OFF, "Failed 40001", CPCConnection::kClosedNoPrompt},
      {"login answered, no password prompt", true, true, TELNET_OFF, "Failed 40002", CPCConnection::kClosedNoLogin},
      {"login done, no Telnet answer", true, true, TELNET_ON, "Failed 30003", CPCConnection::kClosedNoComPortControl},
      {"no Telnet answer", false, false, TELNET_ON, "Failed 30003", CPCConnection::kClosedNoComPortControl},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    owner.events.clear();
    if (c.login) Login("u", "p");
    conn->SetTelnetMode(c.telnet);
    Connect(c.telnet == TELNET_ON ? 23 : 4000);
    if (c.prompt) {
      Peer("login:");
      timers.Run(150);
      if (c.telnet == TELNET_ON) {
        Peer("password:");
        timers.Run(150 + 350);
        EXPECT_FALSE(conn->LoggingIn());
      }
      EXPECT_FALSE(owner.Has("Negotiated"));
    }
    timers.Run(CPCConnection::kNegotiationTimeout);
    auto failed = owner.With("Failed");
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ(failed.front(), c.status);
    EXPECT_EQ(owner.With("Closed").front(), std::string("Closed ") + (c.status + 7) + " 0 " + c.reason);
    EXPECT_EQ(conn->State(), LINK_IDLE);
    EXPECT_GE(lower->closes, 1);
  }
}

TEST_F(CPCConnectionTest, ServerClosingAfterAnsweredPromptRejectsCredentials) {
  Login("u", "wrong");
  Connect();
  Peer("login:");
  timers.Run(150);
  Peer("password:");
  lower->PeerClose(0);
  EXPECT_EQ(owner.With("Failed").front(), "Failed 40002");
}

TEST_F(CPCConnectionTest, DropAfterNegotiationIsReportedAsDropped) {
  Connect();
  EXPECT_TRUE(owner.Has("Negotiated"));  // Telnet off, no login: at once
  lower->PeerClose(0);
  EXPECT_EQ(owner.With("Failed"), std::vector<std::string>{"Failed 20006"});
  EXPECT_TRUE(owner.Has("Lost 0"));
  EXPECT_EQ(owner.With("Closed"), std::vector<std::string>{"Closed 20006 0"}) << "the server's close has no reason";

  // The transport gives up on a server that acknowledged nothing sent to it
  // for its time-out: this side ended the connection, and says so.
  owner.events.clear();
  Connect();
  lower->lastError = TelnetConnection::kWinsockTimedOut;
  lower->PeerClose(SOCKERR_NETWORK);
  EXPECT_EQ(owner.With("Closed"), std::vector<std::string>{std::string("Closed 20006 0 ") +
                                                            TelnetConnection::kClosedNotTaking});
}

TEST_F(CPCConnectionTest, ConnectErrorsBecomeStatusesAndTexts) {
  struct Case {
    int result;
    const char* closed;
  } cases[] = {
      {SOCKERR_REFUSED, "Closed 20004 1 WINSOCK: connection refused"},
      {SOCKERR_BAD_ADDRESS, "Closed 20001 0 WINSOCK: unknown/bad IP address"},
      {SOCKERR_NO_RESPONSE, "Closed 20005 1 WINSOCK: no response from host"},
      {SOCKERR_NETWORK, "Closed 20005 3 WINSOCK: network error"},
      {-11, "Closed 20005 0 WINSOCK: TCP config error 00000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    owner.events.clear();
    char text[] = "host[4000]";
    ASSERT_TRUE(conn->Dial(text));
    lower->Open(c.result);
    timers.Fire();
    EXPECT_EQ(owner.With("Closed"), std::vector<std::string>{c.closed});
    EXPECT_EQ(conn->State(), LINK_IDLE);
  }
  // A layer that knows why (a proxy's answer) gives the text.
  owner.events.clear();
  char proxied[] = "host[4000]";
  ASSERT_TRUE(conn->Dial(proxied));
  lower->failureText = "SOCKS v5 proxy 127.0.0.1:1080: authentication failed, status 1";
  lower->Open(SOCKERR_FAILED);
  timers.Fire();
  EXPECT_EQ(owner.With("Closed"),
            std::vector<std::string>{"Closed 20005 0 SOCKS v5 proxy 127.0.0.1:1080: authentication failed, status 1"});
  lower->failureText = nullptr;
  // A connect refused at once is reported the same way.
  owner.events.clear();
  lower->connectResult = SOCKERR_REFUSED;
  char text[] = "host[4000]";
  EXPECT_TRUE(conn->Dial(text));
  EXPECT_EQ(owner.With("Closed"), std::vector<std::string>{"Closed 20004 1 WINSOCK: connection refused"});
}

TEST_F(CPCConnectionTest, ServerListForms) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    USHORT port;
  } cases[] = {
      {",  hostA[4000]", true, "hostA", 4000},
      {",hostA, hostB (7001);", true, "hostA, hostB ", 7001},
      {",hostA[5000], hostB", true, "hostA", 5000},
      {",10.0.0.1", true, "10.0.0.1", 23},
      {",hostA,, ", true, "hostA", 23},
      {"Thost[ 23 ]", false, "", 0},
      {",host[0]", false, "", 0},
      {",host[70000]", false, "", 0},
      {",host(12]", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    lower->connects.clear();
    lower->connecting = false;
    std::string text = c.text;
    EXPECT_EQ(conn->Dial(text.data()), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(lower->connects.empty());
      continue;
    }
    ASSERT_EQ(lower->connects.size(), 1u);
    EXPECT_EQ(lower->connects[0].first, c.host);
    EXPECT_EQ(lower->connects[0].second, c.port);
  }
  lower->connects.clear();
  char nothing[] = ", ;";
  EXPECT_TRUE(conn->Dial(nothing));
  EXPECT_TRUE(lower->connects.empty());

  // IPv6 addresses: skipped in a list, and a list of nothing else fails the
  // attempt by name.
  lower->connecting = false;
  char mixed[] = ",::1, hostB,fe80::2 (7001)";
  EXPECT_TRUE(conn->Dial(mixed));
  ASSERT_EQ(lower->connects.size(), 1u);
  EXPECT_EQ(lower->connects[0].first, ", hostB, ");
  EXPECT_TRUE(owner.Has("Log Warning: skipping hostname ::1 - IPv6 addresses are not supported"));
  lower->connects.clear();
  lower->connecting = false;
  owner.events.clear();
  char ipv6[] = ",::1[4001]";
  EXPECT_TRUE(conn->Dial(ipv6));
  EXPECT_TRUE(lower->connects.empty());
  EXPECT_EQ(owner.With("Closed"), std::vector<std::string>{"Closed 20002 0 IPv6 addresses are not supported (::1)"});
  EXPECT_EQ(conn->State(), LINK_IDLE);
}

TEST_F(CPCConnectionTest, CallersOnTheIncomingPortHearNoCredentials) {
  Login("u", "p");
  ASSERT_TRUE(conn->SetListenPort(0));  // nothing registered
  // An accepted call: the connection is registered on a listen port. The
  // port lies below the range the kernel hands out to clients, so no other
  // test's connection (or its TIME_WAIT) holds it.
  ASSERT_TRUE(conn->SetListenPort(24123)) << "port taken";
  lower->inbound = true;
  lower->Open(0, 0x7F000001, 50000);
  timers.Fire();
  EXPECT_EQ(conn->State(), LINK_CONNECTED);
  EXPECT_TRUE(conn->Inbound());
  EXPECT_FALSE(conn->LoggingIn());
  EXPECT_TRUE(owner.Has("Negotiated"));
  Peer("login: password:");
  EXPECT_EQ(lower->wire, "");
  lower->PeerClose(0);
  EXPECT_TRUE(conn->SetListenPort(0));
}

// Every setting goes to the server at negotiation, "no flow control"
// included, so that it never keeps an earlier client's.
TEST_F(CPCConnectionTest, NegotiationSendsEverySetting) {
  conn->SetTelnetMode(TELNET_ON);
  conn->SetBaudRate(57600);
  conn->SetLineControl(7, 'E', 1);
  conn->StoreDTR(1);
  conn->StoreRTS(1);
  Connect(23);
  EXPECT_FALSE(owner.Has("Negotiated"));
  lower->wire.clear();
  const std::string iac = "\xff";
  Peer(iac + "\xfb\x2c" + iac + "\xfd\x2c");  // WILL and DO COM-PORT-OPTION
  EXPECT_TRUE(owner.Has("ComPort 1"));
  EXPECT_TRUE(owner.Has("Negotiated"));
  auto sb = [&](std::string body) { return iac + "\xfa\x2c" + body + iac + "\xf0"; };
  const std::string& w = lower->wire;
  EXPECT_NE(w.find(sb(std::string("\x01\x00\x00\xe1\x00", 5))), std::string::npos);  // 57600
  EXPECT_NE(w.find(sb("\x02\x07")), std::string::npos);                          // 7 data bits
  EXPECT_NE(w.find(sb("\x03\x03")), std::string::npos);                          // even
  EXPECT_NE(w.find(sb("\x04\x01")), std::string::npos);                          // 1 stop bit
  EXPECT_NE(w.find(sb("\x05\x01")), std::string::npos);                          // outbound none
  EXPECT_NE(w.find(sb("\x05\x0e")), std::string::npos);                          // inbound none
  EXPECT_NE(w.find(sb("\x05\x08")), std::string::npos);                          // DTR on
  EXPECT_NE(w.find(sb("\x05\x0b")), std::string::npos);                          // RTS on
}

TEST_F(CPCConnectionTest, KeepAliveQueriesAnIdleServer) {
  platform::clock::Advance(100000);  // a tick count well away from 0
  conn->SetTelnetMode(TELNET_ON);
  Connect(23);
  const std::string iac = "\xff";
  Peer(iac + "\xfb\x2c" + iac + "\xfd\x2c");
  lower->wire.clear();
  const std::string query = iac + "\xfa\x2c" + std::string("\x01\x00\x00\x00\x00", 5) + iac + "\xf0";
  timers.Run(59999);
  EXPECT_EQ(lower->wire.find(query), std::string::npos);
  timers.Run(1);
  EXPECT_NE(lower->wire.find(query), std::string::npos);
  lower->wire.clear();
  conn->Send("x", 1);  // the line is used: the next expiry sends nothing
  timers.Run(60000);
  EXPECT_EQ(lower->wire, "x");
  timers.Run(60000);
  EXPECT_NE(lower->wire.find(query), std::string::npos);
  EXPECT_TRUE(owner.With("Failed").empty());  // no watch by default
}

}  // namespace
