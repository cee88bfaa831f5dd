// Telnet pipe transcripts: received bytes in, data and answers out; sent data
// in, bytes on the wire out.
#include <memory>

#include "redirector/monitor_telnet.h"
#include "tests/redirector/telnet_fixture.h"

using namespace telnet;

namespace {

constexpr int CR = 13, LF = 10;

struct ReceiveCase {
  const char* name;
  std::vector<Bytes> segments;  // what the peer sent, one Peek's worth each
  Bytes data;                   // what the owner reads
  Bytes answer;                 // what the pipe writes back
};

class TelnetReceive : public TelnetFixture {};

TEST_F(TelnetReceive, Transcripts) {
  const ReceiveCase cases[] = {
      {"IAC IAC is one 0xFF", {B({'a', IAC, IAC, 'b'})}, B({'a', 0xFF, 'b'}), {}},
      {"IAC NUL is one NUL", {B({IAC, 0, 'x'})}, B({0, 'x'}), {}},
      {"IAC IAC split across passes", {B({'a'}), B({IAC}), B({IAC, 'x'})}, B({'a', 0xFF, 'x'}), {}},
      {"run of doubled 0xFF", {B({IAC, IAC, IAC, IAC, IAC}), B({IAC, IAC, IAC})}, B({0xFF, 0xFF, 0xFF, 0xFF}), {}},
      {"CR NUL drops the NUL", {B({CR, 0, 'x'})}, B({CR, 'x'}), {}},
      {"CR NUL split", {B({'a', CR}), B({0, 'x'})}, B({'a', CR, 'x'}), {}},
      {"CR LF unchanged", {B({CR, LF})}, B({CR, LF}), {}},
      {"CR IAC IAC", {B({CR, IAC, IAC, 'y'})}, B({CR, 0xFF, 'y'}), {}},
      {"one-byte commands vanish", {B({'a', IAC, NOP, IAC, AYT, IAC, GA, 'b'})}, B({'a', 'b'}), {}},
      {"unregistered WILL refused", {B({IAC, WILL, 5})}, {}, B({IAC, DONT, 5})},
      {"unregistered WONT", {B({IAC, WONT, 5})}, {}, B({IAC, DONT, 5})},
      {"unregistered DO refused", {B({IAC, DO, 5})}, {}, B({IAC, WONT, 5})},
      {"unregistered DONT", {B({IAC, DONT, 5})}, {}, B({IAC, WONT, 5})},
      {"unwanted echo refused", {B({IAC, WILL, OPT_ECHO, 'z'})}, B({'z'}), B({IAC, DONT, OPT_ECHO})},
      {"subnegotiation split, never data",
       {B({'a', IAC, SB, 77, 1, 2}), B({3, IAC}), B({SE, 'b'})},
       B({'a', 'b'}),
       {}},
      {"command split after IAC", {B({IAC}), B({DO}), B({5, 'q'})}, B({'q'}), B({IAC, WONT, 5})},
  };
  for (const ReceiveCase& c : cases) {
    SCOPED_TRACE(c.name);
    pipe = Make();
    Connect();
    for (const Bytes& s : c.segments) lower->Feed(s);
    EXPECT_EQ(ReceiveAll(), c.data);
    EXPECT_EQ(lower->Wire(), c.answer);
  }
}

TEST_F(TelnetReceive, DataBeforeACommandComesFirstAndTheCommandWaitsBelow) {
  Connect();
  lower->Feed(B({'a', 'b', IAC, WILL, 3}));
  EXPECT_EQ(ReceiveOnce(), B({'a', 'b'}));
  EXPECT_EQ(lower->Pending(), 3u);
  EXPECT_TRUE(lower->writes.empty());
  EXPECT_EQ(ReceiveOnce(), Bytes{});
  EXPECT_EQ(lower->Pending(), 0u);
  EXPECT_EQ(lower->Wire(), B({IAC, DONT, 3}));

  // Commands at the start are handled and the data behind them returned in
  // the same call.
  lower->writes.clear();
  lower->Feed(B({IAC, WILL, 3, 'c'}));
  EXPECT_EQ(ReceiveOnce(), B({'c'}));
}

TEST_F(TelnetReceive, LoneIacAtTheEndOfWhatArrivedKeepsItsPartner) {
  Connect();
  lower->Feed(B({IAC}));
  EXPECT_EQ(ReceiveOnce(), Bytes{});
  lower->Feed(B({IAC, 'x'}));
  EXPECT_EQ(ReceiveOnce(), B({0xFF, 'x'}));
}

TEST_F(TelnetReceive, BinaryModeKeepsCrNulInBothDirections) {
  Connect();
  pipe->RequestDo(OPT_BINARY);
  pipe->RequestWill(OPT_BINARY);
  lower->Feed(B({IAC, WILL, OPT_BINARY, IAC, DO, OPT_BINARY}));
  ReceiveAll();
  lower->writes.clear();
  lower->Feed(B({CR, 0, 'x'}));
  EXPECT_EQ(ReceiveAll(), B({CR, 0, 'x'}));
  Bytes out = B({'a', CR, 'b', CR});
  EXPECT_EQ(pipe->Send(out.data(), 4), 4);
  EXPECT_EQ(lower->Wire(), out);
}

TEST_F(TelnetReceive, OverlongSubnegotiationKeepsItsStartAndEndsNulTerminated) {
  struct Catch : TelnetOptionHandler {
    ULONG length = 0;
    Bytes head;
    UCHAR after = 1;
    void OptionChanged(TelnetOptionHalf*, ULONG) override {}
    void Subnegotiation(ULONG, UCHAR* d, ULONG n) override {
      length = n;
      head.assign(d, d + 4);
      after = d[n];
    }
    void Reset() override {}
  } handler;
  pipe->RegisterOption(&handler, 77);
  Connect();
  Bytes frame = B({IAC, SB, 77, 1, 2, 3, 4});
  frame.resize(frame.size() + 6000, 'x');
  frame = Cat(frame, B({IAC, SE, 'd'}));
  lower->Feed(frame);
  EXPECT_EQ(ReceiveAll(), B({'d'}));
  EXPECT_EQ(handler.length, 4093u);
  EXPECT_EQ(handler.head, B({1, 2, 3, 4}));
  EXPECT_EQ(handler.after, 0);
}

struct SendCase {
  const char* name;
  ULONG crMode;
  Bytes data;
  Bytes wire;
  int accepted;
};

TEST_F(TelnetFixture, SendTranscripts) {
  const SendCase cases[] = {
      {"CR b gains NUL", 3, B({'a', CR, 'b'}), B({'a', CR, 0, 'b'}), 3},
      {"CR LF unchanged", 3, B({CR, LF}), B({CR, LF}), 2},
      {"CR at the end", 3, B({'a', CR}), B({'a', CR, 0}), 2},
      {"0xFF doubled, counted once", 3, B({0xFF, 'a', 0xFF, 0xFF}), B({0xFF, 0xFF, 'a', 0xFF, 0xFF, 0xFF, 0xFF}), 4},
      {"CR rule off", 0, B({'a', CR, 'b'}), B({'a', CR, 'b'}), 3},
      {"0xFF doubled with the CR rule off", 0, B({0xFF}), B({0xFF, 0xFF}), 1},
      // An empty send comes without a buffer: it flushes and takes nothing.
      {"nothing, with the CR rule", 3, B({}), B({}), 0},
      {"nothing, with the CR rule off", 0, B({}), B({}), 0},
  };
  for (const SendCase& c : cases) {
    SCOPED_TRACE(c.name);
    pipe = Make();
    Connect();
    pipe->SetCRMode(c.crMode);
    EXPECT_EQ(pipe->Send(c.data.empty() ? nullptr : c.data.data(), static_cast<USHORT>(c.data.size())), c.accepted);
    EXPECT_EQ(lower->Wire(), c.wire);
  }
}

TEST_F(TelnetFixture, TransparentPassesEverythingThrough) {
  Connect(4000);
  EXPECT_TRUE(pipe->IsTransparent());
  Bytes out = B({0xFF, CR, 'x'});
  EXPECT_EQ(pipe->Send(out.data(), 3), 3);
  EXPECT_EQ(lower->Wire(), out);
  lower->Feed(B({IAC, WILL, 1}));
  EXPECT_EQ(ReceiveOnce(), B({IAC, WILL, 1}));
  EXPECT_EQ(pipe->RequestWill(OPT_SGA), 0);
  pipe->EnableTelnet(true);
  EXPECT_FALSE(pipe->IsTransparent());
}

TEST_F(TelnetFixture, SendWaitsWhileCommandsAreQueuedAndDataNeverOvertakes) {
  Connect();
  lower->sendLimit = 0;  // the peer's window is shut
  Bytes big(10000, 'd');
  // The ring takes what fits; the caller keeps the rest.
  EXPECT_EQ(pipe->Send(big.data(), 10000), 8192);
  EXPECT_EQ(pipe->SendCommand(BRK), 2);
  EXPECT_EQ(pipe->Send(big.data(), 10), 0);
  EXPECT_EQ(sink.readyToSend, 0);

  lower->sendLimit = -1;
  pipe->ReceiveNotify(true, true);
  pipe->ReadyToSend();
  Bytes wire = lower->Wire();
  ASSERT_EQ(wire.size(), 8194u);
  EXPECT_EQ(Bytes(wire.end() - 2, wire.end()), B({IAC, BRK}));
  EXPECT_EQ(lower->writes.size(), 2u);  // the data ring in one write, then the command
  EXPECT_EQ(sink.readyToSend, 1);
}

TEST_F(TelnetFixture, HardSendErrorsReachTheCaller) {
  Connect();
  lower->sendError = SOCKERR_NOT_OPEN;
  Bytes out = B({'a'});
  EXPECT_EQ(pipe->Send(out.data(), 1), SOCKERR_NOT_OPEN);
  lower->sendError = SOCKERR_NO_MEMORY;  // soft: kept for later
  EXPECT_EQ(pipe->Flush(), 1);
}

TEST_F(TelnetFixture, ConnectTimeRequestsGoOutInOneWrite) {
  sink.onOpened = [this] {
    pipe->Hold();
    pipe->RequestWill(OPT_SGA);
    pipe->RequestDo(OPT_SGA);
    pipe->RequestDo(OPT_ECHO);
    pipe->RequestWont(OPT_ECHO);  // already off: nothing
    pipe->RequestDont(OPT_BINARY);
    pipe->ReleaseHold();
  };
  SocketAddress a{23, 0x7F000001};
  pipe->ConnectionOpened(0, &a, 23);
  ASSERT_EQ(lower->writes.size(), 1u);
  EXPECT_EQ(lower->writes[0], B({IAC, WILL, 3, IAC, DO, 3, IAC, DO, 1}));
}

TEST_F(TelnetFixture, RequestsAndTheirAnswers) {
  Connect();
  EXPECT_EQ(pipe->RequestWill(OPT_SGA), 1);
  EXPECT_EQ(pipe->RequestWill(OPT_SGA), 1);  // pending: nothing more sent
  EXPECT_EQ(lower->Wire(), B({IAC, WILL, 3}));
  lower->Feed(B({IAC, DO, 3}));
  ReceiveAll();
  EXPECT_EQ(lower->Wire(), B({IAC, WILL, 3}));  // an answer is not answered
  EXPECT_EQ(pipe->RequestWill(OPT_SGA), 1);     // already on: nothing sent
  EXPECT_EQ(lower->writes.size(), 1u);
  EXPECT_EQ(pipe->RequestWill(9), 0);  // no record

  // A peer that keeps asking for what we want is acknowledged 4 times.
  lower->writes.clear();
  for (int i = 0; i < 6; ++i) lower->Feed(B({IAC, DO, 3}));
  ReceiveAll();
  EXPECT_EQ(lower->Wire(), Cat(Cat(B({IAC, WILL, 3}), B({IAC, WILL, 3})), Cat(B({IAC, WILL, 3}), B({IAC, WILL, 3}))));
}

TEST_F(TelnetFixture, FullCommandRingIsReportedAndUndoesTheRequest) {
  Connect();
  pipe->Hold();
  const UCHAR nop[2] = {IAC, NOP};
  int queued = 0;
  while (pipe->QueueCommand(nop, 2) == 2) ++queued;
  EXPECT_EQ(queued, 4096);
  EXPECT_EQ(pipe->SendWill(OPT_SGA), 0);
  EXPECT_EQ(pipe->RequestWill(OPT_SGA), 0);
  const UCHAR sb[1] = {1};
  EXPECT_EQ(pipe->SendSubnegotiation(24, sb, 1), 0);
  pipe->ReleaseHold();
  EXPECT_EQ(pipe->CommandsQueued(), 0u);
  lower->writes.clear();
  EXPECT_EQ(pipe->RequestWill(OPT_SGA), 1);  // not stuck as pending
  EXPECT_EQ(lower->Wire(), B({IAC, WILL, 3}));
}

TEST_F(TelnetFixture, SubnegotiationDataIsAlwaysEscaped) {
  Connect();
  pipe->EnableTelnet(false);  // escape flag off
  const UCHAR data[3] = {11, 0xFF, 2};
  EXPECT_EQ(pipe->SendSubnegotiation(44, data, 3), 9);
  ASSERT_EQ(lower->writes.size(), 1u);
  EXPECT_EQ(lower->writes[0], B({IAC, SB, 44, 11, 0xFF, 0xFF, 2, IAC, SE}));
  EXPECT_EQ(data[1], 0xFF);

  // ...and undoubled when received, whatever the flag says.
  struct Catch : TelnetOptionHandler {
    Bytes got;
    int calls = 0;
    void OptionChanged(TelnetOptionHalf*, ULONG) override {}
    void Subnegotiation(ULONG, UCHAR* d, ULONG n) override { got.assign(d, d + n), ++calls; }
    void Reset() override {}
  } handler;
  pipe->RegisterOption(&handler, 44);
  lower->Feed(B({IAC, SB, 44, 107, IAC, IAC, IAC, SE, 'k'}));
  EXPECT_EQ(ReceiveAll(), B({'k'}));
  EXPECT_EQ(handler.got, B({107, 0xFF}));
  // Split across passes, even inside IAC IAC: delivered once, at IAC SE.
  lower->Feed(B({IAC, SB, 44, 107}));
  lower->Feed(B({IAC}));
  lower->Feed(B({IAC, 1, IAC}));
  lower->Feed(B({SE, 'm'}));
  EXPECT_EQ(ReceiveAll(), B({'m'}));
  EXPECT_EQ(handler.got, B({107, 0xFF, 1}));
  EXPECT_EQ(handler.calls, 2);
}

TEST_F(TelnetFixture, ModeFollowsTheRemotePortAndResetKeepsWishes) {
  Connect(23);
  EXPECT_FALSE(pipe->IsTransparent());
  pipe->RequestDo(OPT_SGA);
  lower->Feed(B({IAC, WILL, 3}));
  ReceiveAll();
  pipe->ConnectionClosed(0);
  EXPECT_EQ(sink.closed, 1);
  Connect(4000);
  EXPECT_TRUE(pipe->IsTransparent());
  // Desired survives the reconnect: a WILL is accepted without a request.
  Connect(23);
  lower->Feed(B({IAC, WILL, 3}));
  ReceiveAll();
  EXPECT_EQ(lower->Wire(), B({IAC, DO, 3}));

  SocketAddress out{};
  lower->remotePort = 4000;
  EXPECT_EQ(pipe->ConnectToSync("h", 4000, &out), 0);
  EXPECT_TRUE(pipe->IsTransparent());
}

struct Detect : TelnetDetectionListener {
  int calls = 0;
  bool value = false;
  void TelnetDetected(bool d) override { ++calls, value = d; }
};

TEST_F(TelnetFixture, MonitorSwitchesTelnetOnOnlyForALeadingIac) {
  for (bool iac : {true, false}) {
    SCOPED_TRACE(iac);
    Detect detect;
    auto* m = Make<MonitorTelnet>();
    m->SetDetectionListener(&detect);
    Connect(4000);
    EXPECT_EQ(ReceiveOnce(), Bytes{});  // nothing yet: undecided
    EXPECT_FALSE(m->Decided());
    lower->Feed(iac ? B({IAC, WILL, 5, 'a', IAC, IAC}) : B({'a', 0xFF}));
    Bytes got = ReceiveAll();
    EXPECT_EQ(detect.calls, 1);
    EXPECT_EQ(detect.value, iac);
    EXPECT_EQ(m->IsTransparent(), !iac);
    EXPECT_EQ(got, B({'a', 0xFF}));
    EXPECT_EQ(lower->Wire(), iac ? B({IAC, DONT, 5}) : Bytes{});
  }
}

}  // namespace
