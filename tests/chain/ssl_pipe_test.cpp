// The TLS pipe over a scripted lower socket: invisible with TLS off, and with
// TLS on every opened connection carries on unencrypted after the engine's
// failure is announced.
#include "chain/ssl_pipe.h"

#include "chain_registry.h"
#include "chain_test_support.h"

namespace {

using namespace chaintest;
using namespace testsupport;
using Strings = std::vector<std::string>;

struct Listener : SSLListener {
  std::vector<int> states;
  int errors = 0;
  void sslStateChanged(int state) override { states.push_back(state); }
  void sslErrorReport(ULONG, const char*) override { ++errors; }
  void x509ErrorReport(int, const char*) override { ++errors; }
};

struct SslPipeTest : ::testing::Test {
  void SetUp() override {
    LoadSettings("");
    pipe.reset(new SSLpipe(&owner, &factory, nullptr, nullptr));
    lower = factory.last;
    pipe->SetSSLListener(&listener);
  }
  ScriptedFactory factory;
  Owner owner;
  Listener listener;
  std::unique_ptr<SSLpipe> pipe;
  ScriptedSocket* lower = nullptr;
};

TEST_F(SslPipeTest, InvisibleWithTlsOff) {
  ASSERT_FALSE(pipe->GetSecurity()->TLSEnabled());
  EXPECT_EQ(pipe->ConnectTo("server.test", 23), 0);
  EXPECT_STREQ(pipe->PeerHostName(), "");
  SocketAddress a{23, 0x7F000001};
  pipe->ConnectionOpened(0, &a, 23);
  EXPECT_EQ(pipe->PeerAddress().address, 0x7F000001u);
  lower->Feed(B("in"));
  char buffer[8];
  EXPECT_EQ(pipe->Receive(buffer, sizeof buffer), 2);
  EXPECT_EQ(pipe->Send("out", 3), 3);
  EXPECT_EQ(lower->wire, B("out"));
  pipe->ConnectionClosed(0);
  EXPECT_EQ(owner.Get(), (Strings{"opened:0", "closed:0"}));
  EXPECT_EQ(listener.states, std::vector<int>{3});
}

TEST_F(SslPipeTest, TlsOnCarriesOnUnencrypted) {
  pipe->GetSecurity()->SetTLSEnabled(true);
  std::string longName(200, 'n');
  EXPECT_EQ(pipe->ConnectTo(longName.c_str(), 992), 0);
  EXPECT_EQ(std::string(pipe->PeerHostName()), std::string(127, 'n'));
  pipe->ReceiveNotify(true, true);
  lower->Feed(B("early"));
  SocketAddress a{992, 0x7F000001};
  pipe->ConnectionOpened(0, &a, 992);
  EXPECT_EQ(owner.Get(), (Strings{"opened:0", "debug:SSL initialization failed, SSL disabled", "send"}));
  EXPECT_EQ(listener.states, std::vector<int>{0});
  EXPECT_EQ(listener.errors, 0);
  char buffer[8];
  EXPECT_EQ(pipe->Receive(buffer, sizeof buffer), 5);  // nothing was read during the attempt
  EXPECT_EQ(pipe->Send("plain", 5), 5);
  EXPECT_EQ(lower->wire, B("plain"));
  pipe->ConnectionClosed(0);
  EXPECT_EQ(listener.states, (std::vector<int>{0, 3}));
}

TEST_F(SslPipeTest, TlsOnFailuresPassUnchanged) {
  pipe->GetSecurity()->SetTLSEnabled(true);
  SocketAddress none;
  pipe->ConnectionOpened(SOCKERR_REFUSED, &none, 0);
  EXPECT_EQ(owner.Get(), Strings{"opened:-12"});
  EXPECT_TRUE(listener.states.empty());
  lower->connectResult = SOCKERR_BAD_ADDRESS;
  EXPECT_EQ(pipe->ConnectTo("server.test", 23), SOCKERR_BAD_ADDRESS);
  EXPECT_EQ(owner.Only("debug"), Strings{"SSL connect error"});
}

TEST_F(SslPipeTest, SettingsReloadKeepsAnExplicitProtocol) {
  LoadSettings("\"TLSEnabled\"=dword:00000001\n\"TLSProtocol\"=dword:00000002\n",
               "\"TLSEnabled\"=dword:00000001\n");
  SSLSecurity* security = pipe->GetSecurity();
  security->SetProtocol(1);
  ASSERT_TRUE(security->Reset("COM7", true));
  EXPECT_TRUE(security->TLSEnabled());
  EXPECT_EQ(security->Protocol(), 1u);
  security->SetTLSEnabled(false);
  ASSERT_TRUE(security->Reset("COM7", false));
  EXPECT_FALSE(security->TLSEnabled());  // the explicit flag stays
  ASSERT_TRUE(security->Reset("COM7", true));
  EXPECT_TRUE(security->TLSEnabled());
  EXPECT_EQ(security->GetMethod(false), nullptr);
}

TEST(SslLibrary, InitialisationFailsButTheGuardWorks) {
  EXPECT_FALSE(InitSSLLibrary());
  EXPECT_NE(SSLLibraryMutex, nullptr);
  EXPECT_FALSE(InitSSLLibrary());
  SSLLibraryLock outer;
  SSLLibraryLock inner;  // the holding thread may take it again
  char names[64] = "x";
  EXPECT_FALSE(ListCipherNames(40, 0x7fffffff, 31, names, sizeof names));
  EXPECT_STREQ(names, "");
}

}  // namespace
