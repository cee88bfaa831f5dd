// The port session on a VirtualUART with a COM port end of the tests' own,
// over a scripted transport: the status a port hears for each failure, the
// reconnection back-off on the manual clock, the no-connection indications,
// the emulated lines, and the data both ways.
#include <gtest/gtest.h>

#include <regex>

#include "core/registry_settings.h"
#include "platform/ke/ke.h"
#include "redirector/dce_redirector.h"
#include "serial/connection_status.h"
#include "tests/redirector/session_fakes.h"
#include "tests/serial/uart_test_support.h"

using namespace sessiontest;
using uarttest::AdvanceToNextTimer;

namespace {

// Runs a real DCERedirector between a VirtualUART and a fake stream, so a test plays both the
// application on the port and the peer on the network. A test writes its settings first, then Make
// builds the redirector and picks up the stream its factory made, and Open opens the port,
// building the redirector if Make has not run. After that PeerOpens and PeerCloses act as the
// transport, Run moves the manual clock through the timers, and the results are read from the
// port's completions, lines and errors, the stream's wire and the trace. The second half checks
// the settings themselves, with a fresh UART and redirector for each table row.
class DCERedirectorTest : public ::testing::Test {
 protected:
  // Clears what earlier tests wrote, then gives COM5 an outbound server. A test that needs another
  // address or other values writes them before Make or Open constructs the redirector.
  void SetUp() override {
    uarttest::ResetSettings();
    WritePortString("COM5", "ServerAddress", "server[4000]");
  }
  // The port is closed only while it still holds a channel, since some tests close it themselves.
  // The redirector goes after the port and before the UART and factory it was given pointers to.
  void TearDown() override {
    if (port.channel != nullptr) port.Close();
    red.reset();
  }
  // Kept apart from Open so that a test can script the stream, for instance with connectResult, or
  // hook up a status record before the open starts dialling.
  void Make() {
    red.reset(new DCERedirector(&uart, &uart.Table(), &factory));
    lower = factory.last;
  }
  void Open() {
    if (!red) Make();
    port.Open();
    platform::clock::Settle();
  }
  // Runs the port's timers for ms milliseconds of manual time.
  void Run(ULONG ms) {
    // Steps from timer to timer with the remaining time as the limit, rather than in one jump, so
    // a timer armed by an earlier one inside the window still gets its turn. Run(0) skips the loop
    // and only settles.
    ULONG done = 0;
    while (done < ms) done += AdvanceToNextTimer(uart, ms - done) + 0;
    platform::clock::Settle();
  }
  // The peer's side of the connect, under the session's lock as the
  // transport's events are.
  void PeerOpens(int result = 0) {
    red->Lock();
    lower->Open(result);
    red->Unlock();
    platform::clock::Settle();
  }
  void PeerCloses() {
    red->Lock();
    lower->PeerClose(0);
    red->Unlock();
    platform::clock::Settle();
  }
  // Collects the retry delays from the trace, oldest first; the whole text must match, so "Connect
  // failed, will retry in 10 ms" gives 10. The trace accumulates, so a second call returns the
  // earlier delays again.
  std::vector<ULONG> Retries() {
    std::vector<ULONG> out;
    std::regex re("Connect failed, will retry in ([0-9]+) ms");
    for (auto& t : trace.Texts()) {
      std::smatch m;
      if (std::regex_match(t, m, re)) out.push_back(std::stoul(m[1]));
    }
    return out;
  }

  // Declared first and so destroyed last: the manual clock stays in force while the members below
  // it are torn down.
  platform::clock::ManualScope manual;
  uarttest::TraceReader trace;
  VirtualUART uart{u"COM5"};
  uarttest::TestPort port{uart};
  FakeFactory factory;
  // Declared after the UART and the factory because it holds pointers to both, and members are
  // destroyed in reverse order.
  std::unique_ptr<DCERedirector> red;
  // Not owned; null until Make, and not to be used once red is reset.
  FakeStream* lower = nullptr;
};

TEST_F(DCERedirectorTest, ReconnectBackoffDoublesLessAnEighthUpToTheCap) {
  uarttest::SetNumber("COM5", "AutoReconnect", 1);
  uarttest::SetGlobalNumber("MaxReconnectDelay", 20000);
  Make();
  // A non-zero result makes each connect fail at the call itself, so the retry cycle runs without
  // any peer event.
  lower->connectResult = SOCKERR_REFUSED;
  Open();
  EXPECT_EQ(port.Completions(), std::vector<ULONG>{CONNECTION_NEGOTIATED});  // no deferred open
  EXPECT_TRUE(trace.HasText("Maximum reconnect delay: 20000 ms"));
  // Cleared after the open, so that CE_FRAME found at the end was raised while the retries ran.
  port.errors = 0;
  Run(120000);
  std::vector<ULONG> r = Retries();
  // Without any reduction the delays run 10, 1000, 2000, 4000, 8000, 16000 and then 20000, which
  // logs eleven retries in 120 seconds. Reductions only shorten the waits, so nine is a lower
  // bound with room to spare.
  ASSERT_GE(r.size(), 9u);
  EXPECT_EQ(r[0], 10u);
  EXPECT_EQ(r[1], 1000u);
  ULONG previous = 1000;
  // Starts at the third delay, because the step from 10 to 1000 is fixed and not a doubling.
  for (size_t i = 2; i < r.size(); ++i) {
    // Doubled, less up to an eighth, then capped: a doubled value above the
    // cap may still come out below it after the reduction.
    ULONG doubled = previous * 2;
    // After 1000 the doubled value is 2000 and an eighth of it 250, so 1751 to 2000 passes. After
    // 20000 the range would be 35001 to 40000, which is why the next check also accepts exactly
    // the cap.
    bool reduced = r[i] <= doubled && r[i] > doubled - doubled / 8;
    EXPECT_LE(r[i], 20000u) << i;
    EXPECT_TRUE(reduced || r[i] == 20000u) << i << ": " << r[i] << " after " << previous;
    previous = r[i];
  }
  // No status reaches the port, only the framing errors of no connection.
  EXPECT_EQ(port.Completions().size(), 1u);
  EXPECT_TRUE(port.errors & CE_FRAME);
  platform::clock::Settle();
  // Every retry logged dialled again (the last one may be dialling now).
  EXPECT_GE(lower->connects.size(), r.size());
  EXPECT_LE(lower->connects.size(), r.size() + 1);
}

TEST_F(DCERedirectorTest, AConnectionThatLastedRestartsTheBackoff) {
  uarttest::SetNumber("COM5", "AutoReconnect", 1);
  Make();
  lower->connectResult = SOCKERR_REFUSED;
  Open();
  // Far enough for the 10 ms retry to dial and be refused, but short of the 1000 ms retry it then
  // schedules.
  Run(15);
  ASSERT_EQ(Retries(), (std::vector<ULONG>{10, 1000}));
  // Zero leaves the connect pending instead of failing it, so the attempt stays under way until
  // PeerOpens completes it.
  lower->connectResult = 0;
  Run(1000);  // the third attempt is under way
  ASSERT_EQ(lower->connecting, true);
  PeerOpens();
  EXPECT_TRUE(red->Negotiated());
  Run(1500);  // longer than ReconnectLatencyValue
  EXPECT_FALSE(red->Reconnecting());
  PeerCloses();
  lower->connectResult = SOCKERR_REFUSED;
  // The close schedules a retry in 10 ms; that one is refused and schedules 1000 ms. Had the
  // back-off carried on, the third delay would be near 2000 instead of 10.
  Run(20);
  EXPECT_EQ(Retries(), (std::vector<ULONG>{10, 1000, 10, 1000}));
}

// What the port's connection status record holds, as the tool reads it.
struct StatusRecord : ConnectionInfo {
  // Replaces the whole record, so no status, closing text or retry of the attempt before survives
  // into the new one.
  int Begin(const char*) override {
    *this = StatusRecord{};
    state = 1;
    return 0;
  }
  int SetComPortControl(bool on) override {
    comPortControl = on;
    return 0;
  }
  // Leaves comPortControl as it is. The flag therefore reads false after a session only if
  // SetComPortControl(false) or Begin was called as well.
  int MarkDisconnected(ULONG s) override {
    connected = false;
    status = s;
    return 0;
  }
  // For a retry the short text carries the due time and the number carries the delay. A null text
  // is stored as empty, because a std::string must not be built from a null pointer.
  int SetDetails(ULONG flag, const char* shortText, ULONG number, const char*) override {
    retryFlag = flag;
    retryDelay = number;
    retryDue = shortText != nullptr ? shortText : "";
    return 0;
  }
  int SetConnectResult(ULONG s, const SocketAddress*) override {
    status = s;
    connected = s == 0;
    return 0;
  }
  int MarkConnected() override {
    state = 8;
    return 0;
  }
  // Keeps status and connected, so a failure's code can still be read beside its closing text.
  int SetClosed(ULONG, const char* message) override {
    state = 0;
    closed = message != nullptr ? message : "";
    return 0;
  }
  int SetState(ULONG s) override {
    state = s;
    return 0;
  }
  int Reset() override {
    state = 0;
    return 0;
  }
  ULONG state = 0, status = 0;
  bool connected = false, comPortControl = false;
  std::string closed;
  ULONG retryFlag = 0, retryDelay = 0;
  std::string retryDue;
};

// The status shows the attempt under way alone, and nothing of a session
// after it ended.
TEST_F(DCERedirectorTest, TheStatusHoldsOnlyWhatIsTrueOfTheCurrentAttempt) {
  uarttest::SetNumber("COM5", "AutoReconnect", 1);
  Make();
  // Lives on the test's stack while the redirector holds only its address. The slot is set back to
  // null at the end because TearDown still closes the port and destroys the redirector after the
  // record is gone.
  StatusRecord record;
  *red->StatusSlot() = &record;
  lower->connectResult = SOCKERR_REFUSED;
  Open();
  EXPECT_EQ(record.status, ULONG(SOCKERR_REFUSED));
  EXPECT_EQ(record.closed, "WINSOCK: connection refused");
  // The retry shows with its delay and the system time it is due at.
  EXPECT_EQ(record.retryFlag, CONNECTION_DETAIL_RETRY);
  EXPECT_EQ(record.retryDelay, 10u);
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  ASSERT_FALSE(record.retryDue.empty());
  // The system time counts units of 100 ns, so dividing by 10000 gives milliseconds, the unit of
  // the due time.
  const unsigned long long due = std::stoull(record.retryDue), nowMs = now.QuadPart / 10000;
  EXPECT_TRUE(due >= nowMs && due <= nowMs + 10) << record.retryDue << " " << nowMs;
  lower->connectResult = 0;
  // Reaches exactly the 10 ms retry. With connectResult now zero it stays in dialling, which lets
  // the checks below see the record in the middle of an attempt.
  Run(10);  // the retry starts afresh
  ASSERT_TRUE(lower->connecting);
  EXPECT_EQ(record.state, ULONG(LINK_DIALLING));
  EXPECT_EQ(record.status, 0u);
  EXPECT_EQ(record.closed, "");
  EXPECT_EQ(record.retryFlag, 0u) << "no retry is pending any more";
  PeerOpens();
  // Reports the outcome of the negotiation directly, without Telnet bytes, and under the session's
  // lock as in PeerOpens.
  red->Lock();
  red->ComPortControlNegotiated(true);
  red->Unlock();
  EXPECT_TRUE(record.connected);
  EXPECT_TRUE(record.comPortControl);
  PeerCloses();
  EXPECT_FALSE(record.connected);
  EXPECT_FALSE(record.comPortControl) << "the session is over";
  *red->StatusSlot() = nullptr;
}

// A connection's end names who ended it: the server (by its address), or
// the port's close delay when it runs out, not a moment before; the host's
// own reasons stay the trace's texts, and the status keeps the same words.
TEST_F(DCERedirectorTest, AConnectionsEndSaysWhoEndedItAndWhy) {
  uarttest::SetNumber("COM5", "PortCloseDelay", 8000);
  Make();
  StatusRecord record;
  *red->StatusSlot() = &record;
  Open();
  PeerOpens();
  ASSERT_TRUE(trace.HasText("Connected to 127.0.0.1:4000"));
  PeerCloses();
  EXPECT_TRUE(trace.HasText("Connection closed by the server 127.0.0.1:4000"));
  EXPECT_FALSE(trace.HasText("Connection closed by remote server")) << "an incoming port's words only";
  EXPECT_EQ(record.closed, "Connection closed by the server 127.0.0.1:4000");
  *red->StatusSlot() = nullptr;
}

TEST_F(DCERedirectorTest, TheCloseDelaysEndIsTheConnectionsEnd) {
  uarttest::SetNumber("COM5", "PortCloseDelay", 8000);
  Make();
  StatusRecord record;
  *red->StatusSlot() = &record;
  Open();
  PeerOpens();
  port.Close();
  const std::string reason = "Connection closed: the port's close delay of 8000 ms ended";
  // The delay counts from the port's close. At 7999 ms the stream must be untouched, and the one
  // millisecond that follows completes the 8000.
  Run(7999);
  EXPECT_FALSE(trace.HasText(reason));
  EXPECT_EQ(lower->closes, 0) << "the connection outlives the port's close for the delay";
  Run(1);
  EXPECT_TRUE(trace.HasText(reason));
  EXPECT_GE(lower->closes, 1);
  EXPECT_EQ(record.closed, reason);
  *red->StatusSlot() = nullptr;
}

// A removed port ends its connection at once, with that reason; the close
// delay's end then finds nothing left to close.
TEST_F(DCERedirectorTest, ARemovedPortEndsItsConnectionAtOnce) {
  uarttest::SetNumber("COM5", "PortCloseDelay", 8000);
  Make();
  StatusRecord record;
  *red->StatusSlot() = &record;
  Open();
  PeerOpens();
  // Starts the 8000 ms close delay, so the removal on the next line comes while that delay is
  // still running.
  port.Close();
  red->PortRemoved();
  const std::string reason = "Connection closed: the port was removed";
  EXPECT_TRUE(trace.HasText(reason));
  EXPECT_GE(lower->closes, 1);
  EXPECT_EQ(record.closed, reason);
  // Goes past the 8000 ms at which the close delay would have ended the connection.
  Run(10000);
  EXPECT_FALSE(trace.HasText("close delay")) << "the connection ended once";
  *red->StatusSlot() = nullptr;
}

// Without auto-reconnect and with deferred open, the open completes with the
// connection's own status.
TEST_F(DCERedirectorTest, DeferredOpenCompletesWithTheFailure) {
  uarttest::SetGlobalNumber("DeferredPortOpen", 1);
  struct Case {
    int result;
    ULONG status;
  } cases[] = {{SOCKERR_REFUSED, SERVER_REFUSED}, {SOCKERR_BAD_ADDRESS, SERVER_HOSTNAME_INVALID}};
  Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Each case has its own port so that its completions start empty, while one redirector serves
    // both cases. The fixture's port is never opened here.
    uarttest::TestPort p(uart);
    p.Open();
    platform::clock::Settle();
    Run(1);
    EXPECT_TRUE(p.Completions().empty());
    // Fails the connect after it was pending, unlike connectResult, which fails it at the call.
    // The open must wait for this event and then carry the code translated to the port's own
    // status.
    PeerOpens(c.result);
    ASSERT_FALSE(p.Completions().empty());
    EXPECT_EQ(p.Completions().front(), c.status);
    p.Close();
    Run(10000);  // the close delay ends
  }
}

TEST_F(DCERedirectorTest, BadServerTextIsReported) {
  uarttest::SetGlobalNumber("DeferredPortOpen", 1);
  // Replaces the valid address from SetUp. Port 0 is turned down when the text is read, so the
  // open fails without a single dial.
  WritePortString("COM5", "ServerAddress", "server[0]");
  Open();
  Run(10);
  ASSERT_FALSE(port.Completions().empty());
  EXPECT_EQ(port.Completions().front(), SERVER_PORT_INVALID);
  EXPECT_TRUE(lower->connects.empty());
}

TEST_F(DCERedirectorTest, FailureWithoutDeferredOpenPulsesDsrAndCd) {
  Make();
  lower->connectResult = SOCKERR_REFUSED;
  Open();
  // Without deferred open the port only ever hears success.
  for (ULONG s : port.Completions()) EXPECT_EQ(s, CONNECTION_NEGOTIATED);
  // Both are cleared after the open, so the checks below see only what the failed connect shows.
  port.errors = 0;
  port.modem = 0;
  // The pulse starts 500 ms after the failure and lasts 500 ms: low at 499, high at 500, low again
  // at 1000. Auto-reconnect is off by default, so no retry disturbs the lines.
  Run(499);
  EXPECT_EQ(port.modem & (LINE_DSR | LINE_CD), 0u);
  Run(1);
  EXPECT_EQ(port.modem & (LINE_DSR | LINE_CD), static_cast<ULONG>(LINE_DSR | LINE_CD));
  Run(500);
  EXPECT_EQ(port.modem & (LINE_DSR | LINE_CD), 0u);
  EXPECT_TRUE(port.errors & CE_FRAME);
}

TEST_F(DCERedirectorTest, PulseEndsHighOnAnEmulatedHighLine) {
  uarttest::SetNumber("COM5", "DCDDSREmulation", 2);
  uarttest::SetNumber("COM5", "DSREmulationType", 1);
  Make();
  lower->connectResult = SOCKERR_REFUSED;
  Open();
  EXPECT_TRUE(trace.HasText("Emulate DSR as high"));
  // Past the pulse's end at 1000 ms. DSR falls back to its emulated high level, while CD, which
  // has no emulation here, goes low.
  Run(1200);
  EXPECT_EQ(port.modem & (LINE_DSR | LINE_CD), static_cast<ULONG>(LINE_DSR));
}

TEST_F(DCERedirectorTest, NoServerAndNoIncomingPort) {
  uarttest::SetGlobalNumber("DeferredPortOpen", 1);
  // SetUp's server address is still configured; switching outbound off alone makes the redirector
  // treat the port as having no server.
  uarttest::SetNumber("COM5", "OutboundEnabled", 0);
  Open();
  EXPECT_TRUE(trace.HasText("No server specified"));
  ASSERT_FALSE(port.Completions().empty());
  EXPECT_EQ(port.Completions().front(), SERVER_HOSTNAME_INVALID);
  EXPECT_TRUE(lower->connects.empty());
}

TEST_F(DCERedirectorTest, DataFlowsOnlyOnceTheSessionIsNegotiated) {
  uarttest::SetNumber("COM5", "TelnetMode", 1);
  Open();
  Run(1);
  ASSERT_EQ(lower->connects.size(), 1u);
  PeerOpens();
  // Connected, COM Port Control not resolved: the port's data is held.
  port.Queue("hello");
  port.Pump();
  platform::clock::Settle();
  EXPECT_EQ(lower->wire.find("hello"), std::string::npos);
  red->Lock();
  // The Telnet replies WILL and DO for option 44 (0x2c), COM Port Control. They settle the
  // negotiation both ways, and only then is the held data released.
  lower->Feed(std::string("\xff\xfb\x2c\xff\xfd\x2c", 6));
  // Feed only places the bytes in the stream; this call is the event that makes the connection
  // read them.
  red->Connection().ReadyToReceive();
  red->Unlock();
  Run(5);
  EXPECT_TRUE(red->Negotiated());
  size_t baud = lower->wire.find(std::string("\xff\xfa\x2c\x01", 4));
  size_t data = lower->wire.find("hello");
  ASSERT_NE(baud, std::string::npos);
  ASSERT_NE(data, std::string::npos);
  EXPECT_LT(baud, data);  // the settings reach the server first

  // Server data reaches the port, 0xFF unescaped.
  red->Lock();
  // The literal is split because "\xffc" would be read as one long hex escape. Telnet doubles a
  // 0xFF data byte, so five bytes on the wire become four at the port.
  lower->Feed(std::string("ab\xff\xff" "c", 5));
  red->Connection().ReadyToReceive();
  red->Unlock();
  Run(2);
  EXPECT_EQ(port.received, std::string("ab\xff" "c", 4));
}

TEST_F(DCERedirectorTest, WritesAfterAReconnectAreNotDiscarded) {
  uarttest::SetNumber("COM5", "AutoReconnect", 1);
  Open();
  Run(1);
  PeerOpens();
  EXPECT_TRUE(red->Negotiated());
  PeerCloses();
  EXPECT_TRUE(red->Reconnecting());
  port.Queue("lost");
  port.Pump();  // discarded while the cycle runs
  // Passes the 10 ms retry, which makes the second connect.
  Run(11);
  ASSERT_EQ(lower->connects.size(), 2u);
  PeerOpens();
  EXPECT_TRUE(red->Negotiated());
  // Negotiated and Reconnecting are true together for a while after a reconnect. Discarding must
  // therefore depend on the session not being negotiated, not on Reconnecting alone.
  EXPECT_TRUE(red->Reconnecting());  // within ReconnectLatencyValue
  port.Queue("kept");
  port.Pump();
  platform::clock::Settle();
  // An exact match: "kept" went out, and "lost" was not saved up and sent late. Telnet is off by
  // default, so no negotiation bytes are mixed in.
  EXPECT_EQ(lower->wire, "kept");
}

TEST_F(DCERedirectorTest, RoomOnTheConnectionDrainsOnlyAPortThatWasHeldBack) {
  Open();
  Run(1);
  PeerOpens();
  ASSERT_TRUE(red->Negotiated());
  // Plays the transport's report that it can take more data, under the session's lock.
  auto roomAgain = [&] {
    red->Lock();
    red->Connection().ReadyToSend();
    red->Unlock();
    Run(1);
  };
  // Everything taken: the port is not asked for more.
  port.Queue("abc");
  port.Pump();
  EXPECT_EQ(lower->wire, "abc");
  int ready = port.readyCalls;
  roomAgain();
  EXPECT_EQ(port.readyCalls, ready);

  // Partly taken: the rest goes once the connection has room again.
  lower->sendLimit = 2;
  // With the limit at 2 the stream takes "de" and leaves "fg" with the port, to be asked for again
  // when there is room.
  port.Queue("defg");
  port.Pump();
  EXPECT_EQ(lower->wire, "abcde");
  lower->sendLimit = -1;
  roomAgain();
  EXPECT_EQ(lower->wire, "abcdefg");
}

TEST_F(DCERedirectorTest, DtrDropSendsTheEscapeWithGuardTimes) {
  uarttest::SetNumber("COM5", "DTREmulation", 1);
  Open();
  Run(1);
  PeerOpens();
  port.Queue("x");
  port.Pump();
  platform::clock::Settle();
  EXPECT_EQ(lower->wire, "x");
  Run(1000);
  // DTR is raised first so that the next call is a real fall from high to low.
  uart.SetModemLines(&uart.TransmitChannel(), LINE_DTR, LINE_DTR);
  uart.SetModemLines(&uart.TransmitChannel(), 0, LINE_DTR);
  EXPECT_EQ(red->DTRState(), 1u);
  // The guard time counts from the DTR drop, not from the last data: "x" went out 1000 ms before
  // the drop, yet the escape appears 3000 ms after it.
  Run(2999);
  EXPECT_EQ(lower->wire, "x");
  // Queued one millisecond before the escape goes out, so it must wait behind it instead of
  // breaking the silence around "+++".
  port.Queue("held");
  port.Pump();
  Run(1);
  EXPECT_EQ(lower->wire, "x+++");
  // The second guard time is 4000 ms after the escape; data may pass only once it is complete.
  Run(3999);
  EXPECT_EQ(lower->wire, "x+++");
  Run(1);
  port.Pump();
  platform::clock::Settle();
  EXPECT_EQ(lower->wire, "x+++held");
}

TEST_F(DCERedirectorTest, AReceivedBreakShowsFor250ms) {
  Open();
  Run(1);
  PeerOpens();
  red->BreakReceived();
  EXPECT_TRUE(port.modem & LINE_BREAK);
  // Still shown at 249 ms and gone at 250, with no second event from the peer.
  Run(249);
  EXPECT_TRUE(port.modem & LINE_BREAK);
  Run(1);
  EXPECT_FALSE(port.modem & LINE_BREAK);
}

}  // namespace

namespace {

// Each case opens a fresh port with its settings; the texts are those the
// port's trace must (or must not) show, and check looks at the connection.
struct SettingsCase {
  const char* name;
  std::vector<std::pair<std::string, ULONG>> numbers;  // "COM5\\Name" or "\\Name" (global)
  std::vector<std::pair<std::string, std::string>> texts;
  std::vector<std::string> present;
  std::vector<std::string> absent;
  // May be empty, for rows whose trace texts say enough.
  std::function<void(DCERedirector&)> check;
};

// Starts from cleared settings so that no row inherits a value from the one before it.
void Apply(const SettingsCase& c) {
  uarttest::ResetSettings();
  for (auto& [path, value] : c.numbers) {
    // Splits at the first backslash: "COM5\\Login" gives port "COM5" and name "Login", while
    // "\\AuthTerminator" gives an empty port, which stands for the global settings.
    size_t slash = path.find('\\');
    uarttest::SetNumber(path.substr(0, slash), path.substr(slash + 1), value);
  }
  for (auto& [path, value] : c.texts) {
    size_t slash = path.find('\\');
    std::string port = path.substr(0, slash), name = path.substr(slash + 1);
    if (port.empty()) {
      WriteGlobalString(name.c_str(), value.c_str());
    } else {
      WritePortString(port.c_str(), name.c_str(), value.c_str());
    }
  }
}

TEST(DCERedirectorSettings, EveryValueWithItsDefaultAndLookup) {
  platform::clock::ManualScope manual;
  const std::vector<std::pair<std::string, std::string>> server = {{"COM5\\ServerAddress", "host[4000]"}};
  // Adds the server address to a row's own texts. The argument is taken by value, so the shared
  // list stays unchanged for the other rows.
  auto with = [&](std::vector<std::pair<std::string, std::string>> more) {
    more.insert(more.end(), server.begin(), server.end());
    return more;
  };
  std::vector<SettingsCase> cases = {
      {"defaults",
       {},
       server,
       {"Disable Telnet", "Disable Telnet CR-padding", "Disable DTR emulation (Unimodem)", "Disable auto-reconnect",
        "Disable User Authentication"},
       {"Enable Nagle", "Disable Nagle", "Enable Baud Throttling"},
       [](DCERedirector& r) {
         EXPECT_EQ(r.Connection().TelnetMode(), TELNET_OFF);
         // Nagle is on by default, yet neither Nagle text may appear, since the texts are traced
         // only when TCPNODELAY is configured.
         EXPECT_EQ(r.Connection().Nagle(), 1u);
         EXPECT_EQ(r.MaxReconnectDelay(), 30000u);
         EXPECT_EQ(r.IncomingPort(), 0u);
         EXPECT_TRUE(r.Outbound());
         EXPECT_STREQ(r.Connection().Terminator(), "\n");
         EXPECT_EQ(r.Connection().KeepAliveInterval(), 60000u);
         EXPECT_EQ(r.Connection().RouteFlag(), 1u);
       }},
      {"Telnet, CR mode, Nagle off, throttle, auto-reconnect with its delays",
       {{"COM5\\TelnetMode", 1},
        {"COM5\\TelnetCRMode", 1},
        {"\\TCPNODELAY", 1},
        {"\\ForceBaudRateThrottle", 1},
        {"COM5\\AutoReconnect", 1},
        {"\\MaxReconnectDelay", 60000},
        {"\\ReconnectLatencyValue", 5000},
        {"\\CPCKeepAliveTimer", 0},
        {"\\UpdateRouteTable", 0}},
       server,
       {"Enable Telnet", "Enable Telnet CR-padding", "Disable Nagle", "Enable Baud Throttling", "Enable autoreconnect",
        "Maximum reconnect delay: 60000 ms"},
       {},
       [](DCERedirector& r) {
         EXPECT_EQ(r.Connection().TelnetMode(), TELNET_ON);
         EXPECT_EQ(r.Connection().BinaryMode(), BINARY_ON);
         EXPECT_EQ(r.ReconnectLatency(), 5000u);
         EXPECT_GE(r.Connection().KeepAliveInterval(), 1000u);  // 0 would spin
         EXPECT_EQ(r.Connection().RouteFlag(), 0u);
         EXPECT_TRUE(r.UART()->TransmitChannel().PacingEnabled());
       }},
      {"Nagle on, a reconnect cap of 0", {{"\\TCPNODELAY", 0}, {"COM5\\AutoReconnect", 1}, {"\\MaxReconnectDelay", 0}},
       server, {"Enable Nagle"}, {},
       [](DCERedirector& r) { EXPECT_GE(r.MaxReconnectDelay(), 1000u); }},
      {"emulations read only with their mask bit",
       {{"COM5\\DCDDSREmulation", 2}, {"COM5\\DSREmulationType", 1}, {"COM5\\DCDEmulationType", 0},
        {"COM5\\CTSEmulationType", 2}},
       server, {"Emulate DSR as high"}, {"Emulate DCD as low", "Track CTS to network connection"},
       [](DCERedirector& r) {
         // Mask 2 admits DSR alone, so the DCD and CTS types written beside it have no effect. In
         // the next row 0xE sets the bits of all three lines.
         EXPECT_EQ(r.EmulationDSR(), EMULATE_HIGH);
         EXPECT_EQ(r.EmulationDCD(), EMULATE_NONE);
         EXPECT_EQ(r.EmulationCTS(), EMULATE_NONE);
       }},
      {"all three emulations",
       {{"COM5\\DCDDSREmulation", 0xE}, {"COM5\\DSREmulationType", 2}, {"COM5\\DCDEmulationType", 0},
        {"COM5\\CTSEmulationType", 1}},
       server, {"Track DSR to network connection", "Emulate DCD as low", "Emulate CTS as high"}, {}, nullptr},
      {"credentials configured, terminator escaped",
       {},
       with({{"COM5\\Login", "me"}, {"COM5\\LoginPrompts1", "ogin:"}, {"\\AuthTerminator", "\\r\\n"}}),
       {"Using username/password specified by user", "Using terminator: \\r\\n"},
       {"Disable User Authentication"},
       [](DCERedirector& r) {
         EXPECT_STREQ(r.Connection().UserName(), "me");
         // The setting holds four characters, two backslash escapes, and the trace shows it in
         // that form; the connection gets the two control characters.
         EXPECT_STREQ(r.Connection().Terminator(), "\r\n");
         EXPECT_TRUE(r.Connection().LoginEnabled());
       }},
      {"AuthSource 3 written with nothing configured",
       {{"COM5\\AuthSource", 3}}, server,
       {"Using username/password specified by user", "No username and password specified"}, {},
       [](DCERedirector& r) { EXPECT_FALSE(r.Connection().LoginEnabled()); }},
      {"a long terminator is cut to seven characters, port before global",
       {},
       with({{"COM5\\AuthTerminator", "abcdefghij"}, {"\\AuthTerminator", "xyz"}}),
       {"Using terminator: abcdefghij"}, {},
       [](DCERedirector& r) { EXPECT_STREQ(r.Connection().Terminator(), "abcdefg"); }},
      // The store answers an empty slot with two empty texts.
      {"prompted credentials empty", {{"COM5\\AuthSource", 1}}, server,
       {"Using username/password prompted from user", "No username and password specified"}, {}, nullptr},
      {"Windows credentials empty", {{"COM5\\AuthSource", 2}}, server,
       {"Using username/password from last Windows login", "No username and password specified"}, {}, nullptr},
      {"listening only", {{"COM5\\IncomingPort", 4000}}, {}, {}, {"No server specified"},
       [](DCERedirector& r) {
         // No server address is written for this row, so the port only listens and Outbound is
         // false without OutboundEnabled being set.
         EXPECT_EQ(r.IncomingPort(), 4000u);
         EXPECT_FALSE(r.Outbound());
       }},
      {"inbound disabled", {{"COM5\\IncomingPort", 4000}, {"COM5\\InboundEnabled", 0}}, {}, {"No server specified"}, {},
       [](DCERedirector& r) { EXPECT_EQ(r.IncomingPort(), 0u); }},
  };
  for (const SettingsCase& c : cases) {
    SCOPED_TRACE(c.name);
    Apply(c);
    // Created before the redirector and the port's open, so texts from both steps are caught.
    uarttest::TraceReader trace;
    VirtualUART uart{u"COM5"};
    FakeFactory factory;
    auto red = std::make_unique<DCERedirector>(&uart, &uart.Table(), &factory);
    uarttest::TestPort port{uart};
    port.Open();
    platform::clock::Settle();
    for (auto& t : c.present) EXPECT_TRUE(trace.HasText(t)) << t;
    for (auto& t : c.absent) EXPECT_FALSE(trace.HasText(t)) << t;
    if (c.check) c.check(*red);
    // The same order as in TearDown: the port closes while its redirector still exists, and the
    // redirector goes before its UART and factory.
    port.Close();
    red.reset();
  }
}

}  // namespace
