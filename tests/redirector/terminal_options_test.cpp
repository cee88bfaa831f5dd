// TERMINAL-TYPE, TERMINAL-SPEED and NEW-ENVIRON answers.
#include <memory>
#include <string>

#include "redirector/new_environ_option.h"
#include "redirector/terminal_options.h"
#include "tests/redirector/telnet_fixture.h"

using namespace telnet;

namespace {

Bytes Sb(int option, const Bytes& payload) { return Cat(Cat(B({IAC, SB, option}), payload), B({IAC, SE})); }

class TerminalOptions : public TelnetFixture {
 protected:
  void SetUp() override {
    TelnetFixture::SetUp();
    type = std::make_unique<TerminalTypeOption>(pipe);
    speed = std::make_unique<TerminalSpeedOption>(pipe);
    Connect();
    // The connection offers both; the server accepts.
    pipe->RequestWill(24);
    pipe->RequestWill(32);
    lower->Feed(B({IAC, DO, 24, IAC, DO, 32}));
    ReceiveAll();
    lower->writes.clear();
  }
  std::unique_ptr<TerminalTypeOption> type;
  std::unique_ptr<TerminalSpeedOption> speed;
};

TEST_F(TerminalOptions, TypeAnswersTheTerminalText) {
  lower->Feed(Sb(24, B({SUB_SEND})));
  ReceiveAll();
  EXPECT_EQ(lower->Wire(), Sb(24, B({SUB_IS, '0'})));
  lower->writes.clear();
  lower->Feed(Sb(24, B({SUB_IS, 'x'})));  // not SEND: ignored
  ReceiveAll();
  EXPECT_TRUE(lower->writes.empty());
}

TEST_F(TerminalOptions, SpeedAnswersTheStoredRateTwice) {
  lower->Feed(Sb(32, B({SUB_SEND})));
  ReceiveAll();
  EXPECT_EQ(lower->Wire(), Sb(32, Cat(B({SUB_IS}), S("9600,9600"))));
  lower->writes.clear();
  speed->SetSpeed(19200);
  lower->Feed(Sb(32, B({SUB_SEND})));
  ReceiveAll();
  EXPECT_EQ(lower->Wire(), Sb(32, Cat(B({SUB_IS}), S("19200,19200"))));
}

TEST_F(TerminalOptions, UnregisteringRestoresTheRefusal) {
  type.reset();
  lower->Feed(B({IAC, DO, 24}));
  ReceiveAll();
  EXPECT_EQ(lower->Wire(), B({IAC, WONT, 24}));
}

struct Provider : NewEnvironProvider {
  const char* ValueFor(UCHAR type, const char* name) override {
    return std::string(name) == "USER" ? "operator" : nullptr;
  }
};

struct Listener : NewEnvironListener {
  std::vector<std::string> got;
  void VariableReceived(UCHAR code, const char* name, const char* value) override {
    got.push_back(std::to_string(code) + ":" + name + "=" + value);
  }
};

struct Client : NewEnvironClient {
  int started = 0;
  std::vector<std::string> changes;
  void Started() override { ++started; }
  void OptionChanged(bool changed, bool negotiated, ULONG command) override {
    changes.push_back(std::to_string(changed) + std::to_string(negotiated) + ":" + std::to_string(command));
  }
};

TEST_F(TelnetFixture, NewEnvironWithNobodyRegisteredRefusesAndIgnores) {
  NewEnvironOption env(pipe);
  Connect();
  lower->Feed(B({IAC, DO, 39}));
  lower->Feed(Sb(39, B({SUB_SEND})));
  ReceiveAll();
  EXPECT_EQ(lower->Wire(), B({IAC, WONT, 39}));
}

TEST_F(TelnetFixture, NewEnvironExchangesVariables) {
  NewEnvironOption env(pipe);
  Provider provider;
  Listener listener;
  Client client;
  env.AddProvider(&provider);
  env.AddProvider(&provider);  // once only
  env.AddListener(&listener, "term");
  env.AddClient(&client);
  Connect();  // the handler starts: DO and WILL 39
  EXPECT_EQ(client.started, 1);
  lower->Feed(B({IAC, WILL, 39, IAC, DO, 39}));
  ReceiveAll();
  EXPECT_EQ(client.changes, (std::vector<std::string>{"11:251", "01:253"}));
  lower->writes.clear();

  lower->Feed(Sb(39, B({SUB_SEND, ENV_VAR, 'U', 'S', 'E', 'R', ENV_USERVAR})));
  ReceiveAll();
  // One frame per variable; the answers of a receive pass leave in one write.
  ASSERT_EQ(lower->writes.size(), 1u);
  EXPECT_EQ(lower->Wire(), Cat(Sb(39, Cat(Cat(B({SUB_IS, ENV_VAR}), S("USER")), Cat(B({ENV_VALUE}), S("operator")))),
                               Sb(39, B({SUB_IS, ENV_USERVAR}))));
  lower->writes.clear();
  lower->Feed(Sb(39, B({SUB_SEND})));
  ReceiveAll();
  EXPECT_EQ(lower->Wire(), Sb(39, B({SUB_IS, ENV_VAR, ENV_USERVAR})));

  lower->Feed(Sb(39, Cat(Cat(B({SUB_INFO, ENV_VAR}), S("TERM")), Cat(Cat(B({ENV_VALUE}), S("vt100")),
                                                                       Cat(B({ENV_USERVAR}), S("novalue"))))));
  ReceiveAll();
  EXPECT_EQ(listener.got, (std::vector<std::string>{"2:TERM=vt100"}));
}

}  // namespace
