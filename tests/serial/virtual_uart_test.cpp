// The UART model between a port end and a small redirector of the tests' own:
// opens (immediate, scheduled, held for the connection, re-opened within the
// close delay), the settings read at open, line settings and modem lines in
// both directions with their trace lines, work posted above PASSIVE_LEVEL,
// the worker thread and its timers, and the failed opens that must close
// both ends.
#include "serial/virtual_uart.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "tests/support/wait.h"
#include "uart_test_support.h"

namespace {

using namespace uarttest;
namespace clk = platform::clock;

class VirtualUARTTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSettings();
    clk::Advance(1000);
    uart.SetStatusPublisher(&activity);
  }
  void TearDown() override {
    port.Close();
    red.reset();
  }
  TestRedirector& R() { return *red; }

  clk::ManualScope manual;
  TraceReader trace;
  VirtualUART uart{u"COM5"};
  std::unique_ptr<TestRedirector> red = std::make_unique<TestRedirector>(uart);
  TestPort port{uart};
  RecordingActivity activity{uart};
};

// ---- opening -----------------------------------------------------------------------------

TEST_F(VirtualUARTTest, AnImmediateOpenCompletesBeforeAttachReturnsAndDumpsTheSettings) {
  uart.SetFlowControl(&uart.TransmitChannel(), FLOW_RTS | FLOW_CTS);
  trace.Clear();
  ASSERT_EQ(port.Open(), &uart.TransmitChannel());
  EXPECT_EQ(port.Completions(), std::vector<ULONG>{CONNECTION_NEGOTIATED});
  EXPECT_EQ(uart.OpenState(), UART_OPEN);
  EXPECT_EQ(R().opens, 1);
  // The worker runs before the redirector hears of the open.
  EXPECT_TRUE(R().workerAtOpen == WORKER_STARTING || R().workerAtOpen == WORKER_RUNNING);
  EXPECT_EQ(trace.Texts(), (std::vector<std::string>{"Open", "Driver: CSSerial 4.8.4", "Current UART Settings:",
                                                      "Baud: 00009600", "Framing: 08,N,1", "RTSFlow: 1 CTSFlow: 1 ",
                                                      "DTR: 0 RTS: 0 CTS: 0 DSR: 0 CD: 0 "}));
  EXPECT_TRUE(activity.Has("Opened"));
  for (auto& l : trace.Lines()) EXPECT_EQ(l.port, "COM5");
}

TEST_F(VirtualUARTTest, AnOpenWithADelayIsScheduled) {
  ASSERT_NE(port.Open(200), nullptr);
  EXPECT_EQ(uart.OpenState(), UART_OPEN_SCHEDULED);
  Step(199);
  EXPECT_TRUE(port.Completions().empty());
  EXPECT_EQ(R().opens, 0);
  Step(1);
  EXPECT_EQ(port.Completions(), std::vector<ULONG>{CONNECTION_NEGOTIATED});
  EXPECT_EQ(R().opens, 1);
  EXPECT_EQ(uart.OpenState(), UART_OPEN);
}

TEST_F(VirtualUARTTest, DeferredOpenWaitsForTheConnectionStatus) {
  SetGlobalNumber("DeferredPortOpen", 1);
  R().deferred = true;
  ASSERT_NE(port.Open(), nullptr);
  EXPECT_TRUE(port.Completions().empty());
  EXPECT_TRUE(trace.HasText("Waiting for connection negotiation before releasing COM port open request"));
  uart.ReportConnectionStatus(R().channel, SERVER_REFUSED);
  EXPECT_TRUE(trace.HasText("Server refused connection"));
  EXPECT_EQ(port.Completions(), std::vector<ULONG>{SERVER_REFUSED});
}

TEST_F(VirtualUARTTest, DeferredOpenWithoutAReportFailsAfter60Seconds) {
  SetGlobalNumber("DeferredPortOpen", 1);
  R().deferred = true;
  ASSERT_NE(port.Open(), nullptr);
  Step(59999);
  EXPECT_TRUE(port.Completions().empty());
  Step(1);
  EXPECT_EQ(port.Completions(), std::vector<ULONG>{PORT_NOT_AVAILABLE});
}

TEST_F(VirtualUARTTest, WithoutDeferredOpenThePortOnlyHearsNegotiated) {
  R().deferred = true;  // supported, but DeferredPortOpen is not set
  ASSERT_NE(port.Open(), nullptr);
  uart.ReportConnectionStatus(R().channel, SERVER_REFUSED);
  EXPECT_EQ(port.Completions(), (std::vector<ULONG>{CONNECTION_NEGOTIATED, CONNECTION_NEGOTIATED}));
  EXPECT_FALSE(trace.HasText("Server refused connection"));
}

TEST_F(VirtualUARTTest, CloseDelayKeepsTheConnectionForAReopen) {
  ASSERT_NE(port.Open(), nullptr);
  port.Close();
  EXPECT_EQ(uart.OpenState(), UART_CLOSE_DELAY);
  EXPECT_TRUE(activity.Has("Closed"));
  Step(7999);
  EXPECT_EQ(R().closes, 0);

  // Re-opened in time: PortReopen, completed at once even with deferred open on.
  SetGlobalNumber("DeferredPortOpen", 1);
  R().deferred = true;
  ASSERT_NE(port.Open(), nullptr);
  EXPECT_EQ(R().reopens, 1);
  EXPECT_EQ(R().opens, 1);
  EXPECT_EQ(port.Completions().back(), CONNECTION_NEGOTIATED);

  // Closed for good: the redirector is told when the delay ends, and the
  // worker stops.
  port.Close();
  Step(8000);
  EXPECT_EQ(R().closes, 1);
  EXPECT_EQ(uart.OpenState(), UART_RELEASED);
  EXPECT_EQ(uart.WorkerState(), WORKER_NONE);

  // An open while released is always scheduled (it completes on the
  // worker), and is a fresh one.
  R().deferred = false;
  ASSERT_NE(port.Open(), nullptr);
  clk::Settle();
  EXPECT_TRUE(port.CompletedOnWorker().back());
  EXPECT_EQ(uart.OpenState(), UART_OPEN);
  EXPECT_EQ(R().opens, 2);
  EXPECT_EQ(uart.WorkerState(), WORKER_RUNNING);
}

TEST_F(VirtualUARTTest, CloseDelayComesFromThePortKeyThenTheGlobalKey) {
  struct Case {
    long portValue, globalValue;
    ULONG expected;
  } cases[] = {{1000, 3000, 1000}, {-1, 3000, 3000}, {-1, -1, 8000}};
  for (const Case& c : cases) {
    ResetSettings();
    if (c.portValue >= 0) SetNumber("COM5", "PortCloseDelay", static_cast<ULONG>(c.portValue));
    if (c.globalValue >= 0) SetGlobalNumber("PortCloseDelay", static_cast<ULONG>(c.globalValue));
    ASSERT_NE(port.Open(), nullptr);
    EXPECT_EQ(uart.CloseDelay(), c.expected);
    port.Close();
  }
  int closes = R().closes;
  Step(7999);
  EXPECT_EQ(R().closes, closes);
  Step(1);
  EXPECT_EQ(R().closes, closes + 1);
}

TEST_F(VirtualUARTTest, CredentialPromptOnlyForAuthSource4InThePortKey) {
  R().credentialPrompt = true;
  EXPECT_FALSE(uart.NeedsCredentialPrompt());
  SetGlobalNumber("AuthSource", 4);
  EXPECT_FALSE(uart.NeedsCredentialPrompt());
  SetNumber("COM5", "AuthSource", 3);
  EXPECT_FALSE(uart.NeedsCredentialPrompt());
  SetNumber("COM5", "AuthSource", 4);
  EXPECT_TRUE(uart.NeedsCredentialPrompt());
  R().credentialPrompt = false;
  EXPECT_FALSE(uart.NeedsCredentialPrompt());

  char user[16], password[16];
  EXPECT_FALSE(uart.GetPortCredentials(user, 16, password, 16));  // no port attached
  port.user = "ann";
  port.password = "secret";
  ASSERT_NE(port.Open(), nullptr);
  ASSERT_TRUE(uart.GetPortCredentials(user, 16, password, 16));
  EXPECT_STREQ(user, "ann");
  EXPECT_STREQ(password, "secret");
}

// ---- line settings and modem lines -----------------------------------------------------------

TEST_F(VirtualUARTTest, LineSettingsReachTheRedirectorWithTheirTraceLines) {
  ASSERT_NE(port.Open(), nullptr);
  UARTChannel* tx = port.channel;
  trace.Clear();
  uart.SetBaudRate(tx, 19200);
  uart.SetBaudRate(tx, 19200);  // unchanged: no second line
  uart.SetLineControl(tx, 7, 'E', 2);
  uart.SetLineControl(tx, 5, 'N', 2);
  uart.SetFlowControl(tx, FLOW_RTS | FLOW_CTS | FLOW_OUT_XON);
  uart.SetFlowControl(tx, FLOW_CTS);
  uart.SetFlowControl(tx, 0);
  uart.SetXonXoff(tx, 1);
  EXPECT_EQ(R().xonXoff, 1u);
  uart.SetXonXoff(tx, 2);
  uart.SetModemLines(tx, LINE_DTR | LINE_BREAK, LINE_DTR | LINE_RTS | LINE_BREAK);
  uart.FlushRX(tx);
  uart.FlushTX(tx);
  std::vector<std::string> expected = {"Baud: 00019200",
                                       "Framing: 07,E,2",
                                       "Framing: 05,N,1.5",
                                       "RTSFlow: 1 CTSFlow: 1 OutXONFlow: 1 ",
                                       "InFlow None OutXONFlow: 0 ",
                                       "OutFlow None ",
                                       "SETXON",
                                       "SETXOFF",
                                       "DTR: 1 RTS: 0 BREAK: 1 ",
                                       "FlushRX",
                                       "FlushTX"};
  EXPECT_EQ(trace.Texts(), expected);
  EXPECT_EQ(R().baud, 19200u);
  EXPECT_EQ(uart.Baud(), 19200u);
  EXPECT_EQ(R().dataBits, 5u);
  EXPECT_EQ(R().parity, static_cast<ULONG>('N'));
  EXPECT_EQ(R().stop, 2u);
  EXPECT_EQ(R().flow, 0u);
  EXPECT_EQ(R().xonXoff, 2u);
  EXPECT_EQ(R().lines, static_cast<ULONG>(LINE_DTR | LINE_BREAK));
  EXPECT_EQ(R().flushRx, 1);
  EXPECT_EQ(R().flushTx, 1);
  EXPECT_EQ(uart.LineWord(), static_cast<ULONG>(LINE_DTR | LINE_BREAK));
  EXPECT_EQ(activity.lineState, static_cast<ULONG>(LINE_DTR | LINE_BREAK));
  EXPECT_EQ(R().unlockedCalls, 0);
}

TEST_F(VirtualUARTTest, ModemStatusFromTheRedirectorReachesThePort) {
  ASSERT_NE(port.Open(), nullptr);
  trace.Clear();
  const ULONG inputs = LINE_CTS | LINE_DSR | LINE_CD | LINE_RING;
  uart.SetModemLines(R().channel, LINE_CTS | LINE_DSR | LINE_RING, inputs);
  EXPECT_EQ(port.modem, static_cast<ULONG>(LINE_CTS | LINE_DSR | LINE_RING));
  EXPECT_EQ(trace.Texts(), std::vector<std::string>{"CTS: 1 DSR: 1 RING: 1 CD: 0 "});

  // The engine-ready bit shows in the line state only, and is never traced.
  trace.Clear();
  uart.SetModemLines(R().channel, LINE_ENGINE_READY, LINE_ENGINE_READY);
  EXPECT_TRUE(trace.Texts().empty());
  EXPECT_NE(uart.LineWord() & LINE_ENGINE_READY, 0u);
  EXPECT_NE(activity.lineState & LINE_ENGINE_READY, 0u);
}

TEST_F(VirtualUARTTest, RxDrainedReachesTheLineStateOnlyAndOnlyWhenItChanges) {
  ASSERT_NE(port.Open(), nullptr);
  trace.Clear();
  uart.SetModemLines(port.channel, LINE_RX_DRAINED, LINE_RX_DRAINED);  // a read emptied the buffer
  EXPECT_TRUE(trace.Texts().empty());
  EXPECT_NE(uart.LineWord() & LINE_RX_DRAINED, 0u);
  EXPECT_NE(activity.lineState & LINE_RX_DRAINED, 0u);

  // Set again, from a DPC as a read completion does: nothing is posted.
  auto published = activity.Calls().size();
  AtDispatch([&] { uart.SetModemLines(port.channel, LINE_RX_DRAINED, LINE_RX_DRAINED); });
  clk::Settle();
  EXPECT_EQ(activity.Calls().size(), published);

  uart.SetModemLines(port.channel, 0, LINE_RX_DRAINED);  // data waits in the buffer again
  EXPECT_EQ(uart.LineWord() & LINE_RX_DRAINED, 0u);
  EXPECT_EQ(activity.lineState & LINE_RX_DRAINED, 0u);

  // Set from a DPC while no data arrives: the worker is woken to publish it.
  AtDispatch([&] { uart.SetModemLines(port.channel, LINE_RX_DRAINED, LINE_RX_DRAINED); });
  EXPECT_NE(uart.LineWord() & LINE_RX_DRAINED, 0u);
  clk::Settle();
  EXPECT_NE(activity.lineState & LINE_RX_DRAINED, 0u);
}

TEST_F(VirtualUARTTest, RxDrainedSetWhileDataArrivesIsPublishedByTheWorkersNextPass) {
  ASSERT_NE(port.Open(), nullptr);
  const UCHAR byte = 'q';
  EXPECT_EQ(R().channel->Write(&byte, 1), 1);  // the receive idle timer runs
  uart.SetModemLines(port.channel, 0, LINE_RX_DRAINED);
  AtDispatch([&] { uart.SetModemLines(port.channel, LINE_RX_DRAINED, LINE_RX_DRAINED); });
  EXPECT_NE(uart.LineWord() & LINE_RX_DRAINED, 0u);  // at once
  Step(400);  // the idle timer's pass
  EXPECT_TRUE(activity.Has("RxIdle"));
  EXPECT_NE(activity.lineState & LINE_RX_DRAINED, 0u);
}

TEST_F(VirtualUARTTest, SettingsPostedAtDispatchLevelAreReplayedOnTheWorker) {
  ASSERT_NE(port.Open(), nullptr);
  trace.Clear();
  // Keep the worker inside a timer of the redirector until everything is posted.
  R().Lock();
  R().ArmTimer(0);
  clk::Settle();
  AtDispatch([&] {
    uart.SetBaudRate(port.channel, 57600);
    uart.SetModemLines(port.channel, LINE_DTR, LINE_DTR);
    uart.SetModemLines(port.channel, LINE_RTS, LINE_RTS | LINE_DTR);  // merged with the first
    uart.SetXonXoff(port.channel, 2);
  });
  EXPECT_NE(R().baud, 57600u);
  R().Unlock();
  clk::Settle();
  EXPECT_EQ(R().baud, 57600u);
  ASSERT_FALSE(R().onWorker.empty());
  EXPECT_TRUE(R().onWorker.back());
  EXPECT_EQ(R().lines, static_cast<ULONG>(LINE_RTS));
  EXPECT_EQ(R().xonXoff, 2u);
  EXPECT_EQ(trace.Texts(), (std::vector<std::string>{"Baud: 00057600", "SETXOFF", "DTR: 0 RTS: 1 "}));
}

TEST_F(VirtualUARTTest, ActivityGoesIdle400msAfterTheLastData) {
  ASSERT_NE(port.Open(), nullptr);
  const UCHAR byte = 'q';
  EXPECT_EQ(port.channel->Write(&byte, 1), 1);
  EXPECT_EQ(R().channel->Write(&byte, 1), 1);
  EXPECT_TRUE(activity.Has("TxActive") && activity.Has("RxActive"));
  Step(399);
  EXPECT_FALSE(activity.Has("TxIdle") || activity.Has("RxIdle"));
  Step(1);
  EXPECT_TRUE(activity.Has("TxIdle") && activity.Has("RxIdle"));
}

TEST_F(VirtualUARTTest, DataThatKeepsComingMovesTheIdleTimeOn) {
  ASSERT_NE(port.Open(), nullptr);
  const UCHAR byte = 'q';
  for (int i = 0; i < 3; ++i) {  // at 0, 300 and 600 ms
    if (i > 0) Step(300);
    EXPECT_EQ(port.channel->Write(&byte, 1), 1);
    EXPECT_EQ(R().channel->Write(&byte, 1), 1);
  }
  Step(399);
  EXPECT_FALSE(activity.Has("TxIdle") || activity.Has("RxIdle"));
  Step(1);
  EXPECT_TRUE(activity.Has("TxIdle") && activity.Has("RxIdle"));
}

TEST_F(VirtualUARTTest, DataTheWorkerSendsMovesTheIdleTimeOnAsWell) {
  ASSERT_NE(port.Open(), nullptr);
  const UCHAR byte = 'w';
  R().onTimer = [&] { R().channel->Write(&byte, 1); };  // as a paced line sends
  R().ArmTimer(0);
  Step(300);
  R().ArmTimer(0);
  Step(399);
  EXPECT_FALSE(activity.Has("RxIdle"));
  Step(1);
  EXPECT_TRUE(activity.Has("RxIdle"));
  R().onTimer = nullptr;
}

TEST_F(VirtualUARTTest, ABusyLineIsPublishedActiveOncePerBusySpell) {
  ASSERT_NE(port.Open(), nullptr);
  auto count = [&](const std::string& name) {
    int n = 0;
    for (auto& c : activity.Calls()) n += c.first == name ? 1 : 0;
    return n;
  };
  const UCHAR byte = 'q';
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(port.channel->Write(&byte, 1), 1);
    Step(100);
  }
  EXPECT_EQ(count("TxActive"), 1);
  Step(400);
  EXPECT_EQ(count("TxIdle"), 1);
  EXPECT_EQ(port.channel->Write(&byte, 1), 1);  // a new spell
  EXPECT_EQ(count("TxActive"), 2);

  // Closing clears the record's activity: the first data after the re-open
  // shows again.
  port.Close();
  ASSERT_NE(port.Open(), nullptr);
  EXPECT_EQ(port.channel->Write(&byte, 1), 1);
  EXPECT_EQ(count("TxActive"), 3);
}

// ---- the worker thread --------------------------------------------------------------------------

TEST_F(VirtualUARTTest, TheWorkerRunsTheRedirectorsTimersUnderItsMutex) {
  ASSERT_NE(port.Open(), nullptr);
  R().ArmTimer(50);
  Step(49);
  EXPECT_TRUE(R().timerFired.empty());
  Step(1);
  ASSERT_EQ(R().timerFired.size(), 1u);
  EXPECT_TRUE(R().timerFired[0].onWorker);
  EXPECT_TRUE(R().timerFired[0].underMutex);
  EXPECT_EQ(R().timerFired[0].cookie, 7u);
}

KEVENT gWorkerGate;
std::atomic<PKTHREAD> gGatedWorker{nullptr};

TEST_F(VirtualUARTTest, TheOpenWaitsAtMost2sForTheWorkerToStart) {
  KeInitializeEvent(&gWorkerGate, NotificationEvent, FALSE);
  gGatedWorker = nullptr;
  VirtualUART::workerStartHook = [] {
    gGatedWorker = KeGetCurrentThread();
    KeWaitForSingleObject(&gWorkerGate, Executive, KernelMode, FALSE, nullptr);
  };
  std::atomic<bool> returned{false};
  std::atomic<PKTHREAD> opener{nullptr};
  std::thread app([&] {
    opener = KeGetCurrentThread();
    port.Open();
    returned = true;
  });
  // Time moves only once the opener is in its timed wait for the worker and
  // the worker is held at the gate: a new thread may first run at any time,
  // even after the open gave up on it and the hook was taken away.
  ASSERT_TRUE(testsupport::WaitFor([&] {
    return uart.WorkerState() == WORKER_STARTING && platform::threads::IsWaiting(opener) &&
           platform::threads::IsWaiting(gGatedWorker);
  }));
  clk::Advance(1999);
  EXPECT_TRUE(platform::threads::IsWaiting(opener));  // 1 ms short of its 2 s
  EXPECT_FALSE(returned);
  clk::Advance(1);
  EXPECT_TRUE(testsupport::WaitFor([&] { return returned.load(); }));
  if (!returned) KeSetEvent(&gWorkerGate, 0, FALSE);  // no hang on failure
  app.join();
  VirtualUART::workerStartHook = nullptr;
  EXPECT_EQ(port.Completions(), std::vector<ULONG>{CONNECTION_NEGOTIATED});
  EXPECT_EQ(uart.WorkerState(), WORKER_STARTING);

  // The worker that starts late still runs the port's timers.
  KeSetEvent(&gWorkerGate, 0, FALSE);
  clk::Settle();
  EXPECT_EQ(uart.WorkerState(), WORKER_RUNNING);
  R().ArmTimer(10);
  Step(10);
  EXPECT_EQ(R().timerFired.size(), 1u);
}

// ---- failed opens close both ends ---------------------------------------------------------------

TEST_F(VirtualUARTTest, ADeferredOpenThatFailsInsidePortOpenClosesBothEnds) {
  for (bool portClosesItself : {true, false}) {
    SCOPED_TRACE(portClosesItself);
    SetGlobalNumber("DeferredPortOpen", 1);
    R().deferred = true;
    port.closeOnFailure = portClosesItself;  // as the serial device does
    R().duringOpen = [&] { uart.ReportConnectionStatus(R().channel, SERVER_HOSTNAME_INVALID); };
    int closes = R().closes;
    auto before = port.Completions().size();
    EXPECT_EQ(port.Open(), nullptr);
    auto completions = port.Completions();
    ASSERT_GT(completions.size(), before);
    EXPECT_EQ(completions[before], SERVER_HOSTNAME_INVALID);
    EXPECT_EQ(R().closes, closes + 1);  // the redirector is not left open
    EXPECT_EQ(uart.OpenState(), UART_CLOSED);
    EXPECT_EQ(uart.WorkerState(), WORKER_NONE);
    EXPECT_EQ(uart.TransmitChannel().Source(), nullptr);
    EXPECT_EQ(uart.ReceiveChannel().Sink(), nullptr);
  }
  // The next open is a fresh one, with a worker that runs the port's timers.
  R().duringOpen = nullptr;
  ASSERT_NE(port.Open(), nullptr);
  EXPECT_EQ(R().opens, 3);
  uart.ReportConnectionStatus(R().channel, CONNECTION_NEGOTIATED);
  EXPECT_EQ(port.Completions().back(), CONNECTION_NEGOTIATED);
  R().ArmTimer(10);
  Step(10);
  EXPECT_EQ(R().timerFired.size(), 1u);
}

TEST_F(VirtualUARTTest, ARefusedOpenStopsTheWorkerAndDetachesThePort) {
  R().acceptOpen = false;
  EXPECT_EQ(port.Open(), nullptr);
  EXPECT_EQ(port.Completions(), std::vector<ULONG>{PORT_OPEN_FAILED});
  EXPECT_EQ(R().closes, 0);
  EXPECT_EQ(uart.OpenState(), UART_CLOSED);
  EXPECT_EQ(uart.WorkerState(), WORKER_NONE);
  const UCHAR byte = 1;
  EXPECT_EQ(uart.TransmitChannel().Write(&byte, 1), 1);  // dropped: no source
  EXPECT_TRUE(R().received.empty());
}

TEST_F(VirtualUARTTest, AReopenScheduledDuringTheCloseDelayAndThenClosedClosesTheRedirector) {
  ASSERT_NE(port.Open(), nullptr);
  port.Close();
  ASSERT_NE(port.Open(100), nullptr);  // scheduled, not fresh: the connection is still held
  EXPECT_EQ(uart.OpenState(), UART_OPEN_SCHEDULED);
  port.Close();
  EXPECT_EQ(uart.OpenState(), UART_CLOSED);
  EXPECT_EQ(R().closes, 1);
  EXPECT_EQ(uart.WorkerState(), WORKER_NONE);
}

TEST_F(VirtualUARTTest, DetachingTheRedirectorStopsTheWorkerFirst) {
  ASSERT_NE(port.Open(), nullptr);
  R().ArmTimer(100);
  red.reset();  // its destructor detaches it
  EXPECT_EQ(uart.WorkerState(), WORKER_NONE);
  EXPECT_EQ(port.portCloses, 1);
  EXPECT_EQ(uart.TransmitChannel().Sink(), nullptr);
  Step(200);
}

}  // namespace
