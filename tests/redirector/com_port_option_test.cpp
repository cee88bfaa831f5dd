// COM-PORT-OPTION frames, notifications and the answering role, against a
// scripted server.
#include <memory>
#include <string>
#include <vector>

#include "redirector/com_port_option.h"
#include "tests/redirector/telnet_fixture.h"

using namespace telnet;

namespace {

// The owner connection and its session, in one recorder.
struct Owner : ComPortOwner, ConnectionOwner {
  std::vector<std::string> events;
  std::string signature = "Comstrand Version 4 --- Zorvane";

  void Note(const std::string& e) { events.push_back(e); }
  static std::string Hex(ULONG v) {
    char b[16];
    snprintf(b, sizeof b, "%lx", static_cast<unsigned long>(v));
    return b;
  }

  // ComPortOwner
  void ModemStateChanged(ULONG value, ULONG mask) override { Note("modem " + Hex(value) + "/" + Hex(mask)); }
  void ComPortControlNegotiated(bool n) override { Note(n ? "negotiated" : "refused"); }
  const char* GetSignature() override { return signature.c_str(); }
  void FlowControlSuspended(bool s) override { Note(s ? "suspend" : "resume"); }
  void Log(const char* text) override { Note(std::string("log ") + text); }
  ConnectionOwner* GetOwner() override { return this; }

  // ConnectionOwner: what the option reaches
  void BreakReceived() override { Note("break"); }
  void ReportCommErrors(ULONG e) override { Note("errors " + Hex(e)); }
  // the rest is not the option's business
  void EngineReady(bool) override {}
  void ReportState(ULONG) override {}
  const char* GetPortName() override { return "COM9"; }
  void SessionStarted(ULONG, ULONG, ULONG) override {}
  void SessionDetail1(ULONG) override {}
  void SessionDetail2(ULONG) override {}
  void RetryPending() override {}
  void RetryEnded() override {}
  void SessionNegotiated() override {}
  void SessionClosed(ULONG, ULONG, const char*) override {}
  void Spare14() override {}
  void SessionFailed(ULONG) override {}
  void ConnectionLost(int) override {}
  void SessionConnected(int, SocketAddress) override {}
  void SetNote(const char*) override {}
  void Spare19() override {}
  void DataReceived() override {}
  void RequestDrain() override {}
};

using Events = std::vector<std::string>;

Bytes Frame(std::initializer_list<int> payload) { return Cat(Cat(B({IAC, SB, 44}), B(payload)), B({IAC, SE})); }

class ComPort : public TelnetFixture {
 protected:
  void SetUp() override {
    TelnetFixture::SetUp();
    option = std::make_unique<ComPortOption>(pipe, &owner);
    Connect();
  }
  void Negotiate() {
    pipe->RequestWill(44);
    pipe->RequestDo(44);
    lower->Feed(B({IAC, DO, 44, IAC, WILL, 44}));
    ReceiveAll();
    lower->writes.clear();
    owner.events.clear();
  }
  // The server's frame arrives.
  void Server(const Bytes& frame) {
    lower->Feed(frame);
    ReceiveAll();
  }

  Owner owner;
  std::unique_ptr<ComPortOption> option;
};

TEST_F(ComPort, NegotiationSendsTheLineStateMaskOnce) {
  pipe->RequestWill(44);
  pipe->RequestDo(44);
  EXPECT_EQ(lower->Wire(), B({IAC, WILL, 44, IAC, DO, 44}));
  lower->writes.clear();
  lower->Feed(B({IAC, DO, 44, IAC, WILL, 44}));
  ReceiveAll();
  EXPECT_TRUE(option->IsNegotiated());
  EXPECT_EQ(owner.events, (Events{"log COM Port Control negotiated (RFC-2217)", "negotiated"}));
  EXPECT_EQ(lower->Wire(), Frame({10, 30}));
  EXPECT_EQ(option->LineStateMask(), 30);
}

TEST_F(ComPort, RefusedBothWaysTellsTheOwnerAfterTheSecondRefusal) {
  pipe->RequestWill(44);
  pipe->RequestDo(44);
  lower->Feed(B({IAC, DONT, 44}));
  ReceiveAll();
  EXPECT_TRUE(owner.events.empty());
  lower->Feed(B({IAC, WONT, 44}));
  ReceiveAll();
  EXPECT_EQ(owner.events, (Events{"refused"}));
  EXPECT_FALSE(option->IsNegotiated());
}

TEST_F(ComPort, NothingIsSentOrStoredBeforeNegotiation) {
  EXPECT_FALSE(option->SetBaudRate(19200));
  EXPECT_FALSE(option->SetDTR(true));
  EXPECT_TRUE(lower->writes.empty());
  EXPECT_EQ(option->BaudRate(), 9600u);
  Negotiate();
  lower->connected = false;
  EXPECT_FALSE(option->SetBaudRate(19200));
  EXPECT_TRUE(lower->writes.empty());
}

struct SenderCase {
  const char* name;
  std::function<bool(ComPortOption&)> call;
  std::vector<Bytes> writes;  // one entry per write on the wire
};

TEST_F(ComPort, SenderFrames) {
  const SenderCase cases[] = {
      {"baud 9600", [](ComPortOption& o) { return o.SetBaudRate(9600); }, {Frame({1, 0, 0, 0x25, 0x80})}},
      {"baud with a 0xFF byte", [](ComPortOption& o) { return o.SetBaudRate(0x1FF); },
       {Frame({1, 0, 0, 1, 0xFF, 0xFF})}},
      {"baud 0 query", [](ComPortOption& o) { return o.SetBaudRate(0); }, {Frame({1, 0, 0, 0, 0})}},
      {"7E1", [](ComPortOption& o) { return o.SetLineFormat('E', 7, 1); },
       {Frame({2, 7}), Frame({3, 3}), Frame({4, 1})}},
      {"8O2", [](ComPortOption& o) { return o.SetLineFormat('O', 8, 2); },
       {Frame({2, 8}), Frame({3, 2}), Frame({4, 2})}},
      {"5M1.5", [](ComPortOption& o) { return o.SetLineFormat('M', 5, 2); },
       {Frame({2, 5}), Frame({3, 4}), Frame({4, 3})}},
      {"8S1", [](ComPortOption& o) { return o.SetLineFormat('S', 8, 1); },
       {Frame({2, 8}), Frame({3, 5}), Frame({4, 1})}},
      {"unknown parity is none", [](ComPortOption& o) { return o.SetLineFormat('?', 8, 1); },
       {Frame({2, 8}), Frame({3, 1}), Frame({4, 1})}},
      {"DTR on", [](ComPortOption& o) { return o.SetDTR(true); }, {Frame({5, 8})}},
      {"DTR off", [](ComPortOption& o) { return o.SetDTR(false); }, {Frame({5, 9})}},
      {"RTS on", [](ComPortOption& o) { return o.SetRTS(true); }, {Frame({5, 11})}},
      {"RTS off", [](ComPortOption& o) { return o.SetRTS(false); }, {Frame({5, 12})}},
      {"break on", [](ComPortOption& o) { return o.SetBreak(true); }, {Frame({5, 5})}},
      {"break off", [](ComPortOption& o) { return o.SetBreak(false); }, {Frame({5, 6})}},
      {"in none", [](ComPortOption& o) { return o.SetInboundFlowNone(); }, {Frame({5, 14})}},
      {"in xon", [](ComPortOption& o) { return o.SetInboundFlowXonXoff(); }, {Frame({5, 15})}},
      {"in hw", [](ComPortOption& o) { return o.SetInboundFlowHardware(); }, {Frame({5, 16})}},
      {"in dtr", [](ComPortOption& o) { return o.SetInboundFlowDTR(); }, {Frame({5, 18})}},
      {"out none", [](ComPortOption& o) { return o.SetOutboundFlowNone(); }, {Frame({5, 1})}},
      {"out xon", [](ComPortOption& o) { return o.SetOutboundFlowXonXoff(); }, {Frame({5, 2})}},
      {"out dsr", [](ComPortOption& o) { return o.SetOutboundFlowDSR(); }, {Frame({5, 19})}},
      {"out hw drops CTS from the mask", [](ComPortOption& o) { return o.SetOutboundFlowHardware(); },
       {Frame({5, 3}), Frame({11, 0xEE})}},
      {"out hw then none restores 0xFF",
       [](ComPortOption& o) { return o.SetOutboundFlowHardware() && o.SetOutboundFlowNone(); },
       {Frame({5, 3}), Frame({11, 0xEE}), Frame({5, 1}), Frame({11, 0xFF, 0xFF})}},
      {"out hw with ReportCTS keeps the mask",
       [](ComPortOption& o) {
         o.SetReportCTS(true);
         return o.SetOutboundFlowHardware();
       },
       {Frame({5, 3})}},
      {"set xon", [](ComPortOption& o) { return o.SendSetXon(); }, {Frame({5, 90})}},
      {"set xoff", [](ComPortOption& o) { return o.SendSetXoff(); }, {Frame({5, 91})}},
      {"purge transmit", [](ComPortOption& o) { return o.PurgeTransmit(); }, {Frame({12, 2})}},
      {"purge receive", [](ComPortOption& o) { return o.PurgeReceive(); }, {Frame({12, 1})}},
  };
  for (const SenderCase& c : cases) {
    SCOPED_TRACE(c.name);
    option.reset();
    pipe = Make();
    option = std::make_unique<ComPortOption>(pipe, &owner);
    Connect();
    Negotiate();
    EXPECT_TRUE(c.call(*option));
    EXPECT_EQ(lower->writes, c.writes);
  }
}

TEST_F(ComPort, SendersStoreWhatTheySent) {
  Negotiate();
  option->SetBaudRate(0);
  option->SetLineFormat('E', 7, 2);
  option->SetDTR(true);
  option->SetRTS(true);
  option->SetBreak(true);
  option->SetInboundFlowHardware();
  option->SetOutboundFlowDSR();
  EXPECT_EQ(option->BaudRate(), 0u);
  EXPECT_EQ(option->DataSize(), 7);
  EXPECT_EQ(option->Parity(), 3);
  EXPECT_EQ(option->StopSize(), 2);
  EXPECT_EQ(option->LineFlags(), 3u);
  EXPECT_EQ(option->BreakState(), 5);
  EXPECT_EQ(option->InboundFlow(), 16);
  EXPECT_EQ(option->OutboundFlow(), 19);
}

struct NotifyCase {
  const char* name;
  Bytes frame;
  Events events;
};

TEST_F(ComPort, ServerNotifications) {
  const NotifyCase cases[] = {
      {"delta CTS with CTS on", Frame({107, 0x11}), {"modem 8/8"}},
      {"CTS on without a delta", Frame({107, 0x10}), {}},
      {"delta CD, CD off", Frame({107, 0x08}), {"modem 0/10"}},
      {"delta DSR with DSR on", Frame({107, 0x22}), {"modem 20/20"}},
      {"ring ended", Frame({107, 0x44}), {"modem 0/40"}},
      {"ring on", Frame({107, 0x40}), {"modem 40/40"}},
      {"all deltas", Frame({107, 0xBB}), {"modem 38/38"}},
      {"wrong length ignored", Frame({107, 0x11, 0}), {}},
      {"line state: break, frame, overrun", Frame({106, 0x1A}), {"break", "errors 8", "errors 2"}},
      {"line state: parity", Frame({106, 0x04}), {"errors 4"}},
      {"suspend", Frame({108}), {"suspend"}},
      {"resume", Frame({109}), {"resume"}},
      {"answer to a request", Frame({101, 0, 0, 0x25, 0x80}), {}},
      {"code 13 ignored", Frame({113, 1}), {}},
      {"client-coded notification", Frame({7, 0x11}), {"modem 8/8"}},
  };
  for (const NotifyCase& c : cases) {
    SCOPED_TRACE(c.name);
    Negotiate();
    Server(Frame({107, 0x00}));  // the first one carries the absolute lines
    owner.events.clear();
    Server(c.frame);
    EXPECT_EQ(owner.events, c.events);
    EXPECT_TRUE(lower->writes.empty());
    pipe->ConnectionClosed(0);
    option->Reset();
    Connect();
  }
}

TEST_F(ComPort, FirstModemStateSetsTheLinesFromTheirAbsoluteState) {
  Negotiate();
  Server(Frame({107, 0xB0}));  // CD, DSR and CTS on, no deltas
  EXPECT_EQ(owner.events, (Events{"modem 38/38"}));
  owner.events.clear();
  Server(Frame({107, 0x90}));  // DSR fell without a delta bit: later ones go by the deltas
  EXPECT_TRUE(owner.events.empty());

  // With CTS masked out for hardware flow control, CTS is not taken as off.
  option->SetOutboundFlowHardware();
  pipe->ConnectionClosed(0);
  option->Reset();
  Connect();
  Negotiate();
  option->SetOutboundFlowHardware();
  owner.events.clear();
  Server(Frame({107, 0x80}));
  EXPECT_EQ(owner.events, (Events{"modem 10/30"}));
}

TEST_F(ComPort, FramesAreIgnoredWhileTheOptionIsOff) {
  Server(Frame({107, 0x11}));
  Server(Frame({100}));
  EXPECT_TRUE(owner.events.empty());
  EXPECT_TRUE(lower->writes.empty());
}

TEST_F(ComPort, ServerAsksForOurSignature) {
  Negotiate();
  Server(Frame({100}));
  Bytes expected = Cat(Cat(B({IAC, SB, 44, 0}), S(owner.signature)), B({IAC, SE}));
  EXPECT_EQ(lower->Wire(), expected);
  lower->writes.clear();
  Server(Cat(Cat(B({IAC, SB, 44, 100}), S("server text")), B({IAC, SE})));
  EXPECT_TRUE(lower->writes.empty());
  // An overlong signature is cut to the frame.
  owner.signature.assign(300, 's');
  Server(Frame({100}));
  EXPECT_EQ(lower->Wire().size(), 3u + 1 + 122 + 2);
}

TEST_F(ComPort, ReceivePurgeWaitsOnlyForAServerThatAnswersPurges) {
  Negotiate();
  option->PurgeReceive();
  EXPECT_EQ(option->ReceivePurgePending(), 0u);
  Server(Frame({112, 1}));
  EXPECT_EQ(option->ServerAnswersPurges(), 1u);
  option->PurgeReceive();
  EXPECT_EQ(option->ReceivePurgePending(), 1u);
  Server(Frame({112, 2}));
  EXPECT_EQ(option->ReceivePurgePending(), 1u);
  Server(Frame({112, 3}));
  EXPECT_EQ(option->ReceivePurgePending(), 0u);
  option->Reset();
  EXPECT_EQ(option->ServerAnswersPurges(), 0u);
}

struct AnswerCase {
  const char* name;
  Bytes request;
  Bytes answer;
  Events events;
};

TEST_F(ComPort, AnsweringRoleRepliesWithCodePlus100) {
  const AnswerCase cases[] = {
      {"baud answered with the stored rate", Frame({1, 0, 1, 0xC2, 0}), Frame({101, 0, 0, 0x25, 0x80}), {}},
      {"data size", Frame({2, 7}), Frame({102, 8}), {}},
      {"parity", Frame({3, 3}), Frame({103, 1}), {}},
      {"stop size", Frame({4, 2}), Frame({104, 1}), {}},
      {"outbound flow query", Frame({5, 0}), Frame({105, 1}), {}},
      {"outbound hw", Frame({5, 3}), Frame({105, 1}), {}},
      {"inbound flow query", Frame({5, 13}), Frame({105, 14}), {}},
      {"break state", Frame({5, 4}), Frame({105, 6}), {}},
      {"break on", Frame({5, 5}), Frame({105, 5}), {"break"}},
      {"break off", Frame({5, 6}), Frame({105, 6}), {}},
      {"DTR query", Frame({5, 7}), Frame({105, 9}), {}},
      {"DTR on", Frame({5, 8}), Frame({105, 8}), {"modem 30/30"}},
      {"DTR off", Frame({5, 9}), Frame({105, 9}), {"modem 0/30"}},
      {"RTS query", Frame({5, 10}), Frame({105, 12}), {}},
      {"RTS on", Frame({5, 11}), Frame({105, 11}), {"modem 8/8"}},
      {"RTS off", Frame({5, 12}), Frame({105, 12}), {"modem 0/8"}},
      {"SETXON echoed", Frame({5, 90}), Frame({105, 90}), {}},
      {"line-state mask", Frame({10, 0x1E}), Frame({110, 0x1E}), {}},
      {"modem-state mask 0xFF", Frame({11, 0xFF, 0xFF}), Frame({111, 0xFF, 0xFF}), {}},
      {"purge", Frame({12, 3}), Frame({112, 3}), {}},
      {"signature", Frame({0}), Cat(Cat(B({IAC, SB, 44, 100}), S("Comstrand Version 4 --- Zorvane")), B({IAC, SE})),
       {}},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    option.reset();
    pipe = Make();
    option = std::make_unique<ComPortOption>(pipe, &owner);
    option->SetAnsweringRole(true);
    Connect();
    Negotiate();
    Server(c.request);
    EXPECT_EQ(lower->Wire(), c.answer);
    EXPECT_EQ(owner.events, c.events);
  }
}

TEST_F(ComPort, AnsweringRoleRemembersThePeersLines) {
  option->SetAnsweringRole(true);
  Negotiate();
  Server(Frame({5, 8}));
  lower->writes.clear();
  Server(Frame({5, 7}));
  EXPECT_EQ(lower->Wire(), Frame({105, 8}));
  // The keep-alive query is stored like any rate and answered afterwards.
  option->SetBaudRate(0);
  lower->writes.clear();
  Server(Frame({1, 0, 0, 0x25, 0x80}));
  EXPECT_EQ(lower->Wire(), Frame({101, 0, 0, 0, 0}));
}

TEST_F(ComPort, RequestsAreIgnoredOutsideTheAnsweringRole) {
  Negotiate();
  Server(Frame({5, 8}));
  EXPECT_TRUE(lower->writes.empty());
  EXPECT_TRUE(owner.events.empty());
}

}  // namespace
