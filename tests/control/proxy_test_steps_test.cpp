// The proxy sessions' step engine on the manual clock, with the test thread
// as the session thread: a name answer that comes just as the lookup's time-out
// fires leaves nothing behind that cuts the next step short.
#include "control/proxy_test_steps.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include "net/host_record.h"
#include "platform/ke/clock.h"
#include "tests/chain/scripted_socket.h"

namespace {

namespace clk = platform::clock;
using chaintest::ScriptedFactory;
using chaintest::ScriptedSocket;
using Records = std::vector<std::pair<LONG, LONG>>;

struct Sink : NotificationSink {
  Records records;
  std::function<void(LONG code, LONG value)> onRecord;
  void notify(const Notification* n) override {
    records.emplace_back(n->code, n->value);
    if (onRecord) onRecord(n->code, n->value);
  }
  bool Has(LONG code) const {
    for (const auto& r : records)
      if (r.first == code) return true;
    return false;
  }
};

struct Session : AutoConfigurationSession {
  using AutoConfigurationSession::AutoConfigurationSession;
  bool start(const UCHAR*) override { return false; }
  void stop() override {}
};

constexpr ULONG kLoopback = 0x0100007F;  // 127.0.0.1 in network byte order

struct Parameters : ProxyTestParameters {
  CandidateList targets;
  ScriptedSocket* top = nullptr;
  ProxyPipe* proxy = nullptr;
  ULONG CandidateAddress() override { return kLoopback; }
  USHORT ProxyPort() override { return 1080; }
  ULONG TargetAddress() override { return targets.Current(); }
  USHORT TargetPort() override { return 80; }
  const char* TargetHostName() override { return targets.HostName(); }
  const char* ProxyLogin() override { return ""; }
  const char* ProxyPassword() override { return ""; }
  StreamSocket* TopSocket() override { return top; }
  ProxyPipe* Proxy() override { return proxy; }
};

class ProxyTestStepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CreateMutexObject(mutex);
    runner.Attach(&table, &mutex);
    proxy = std::make_unique<ProxyPipe>(&runner, &factory, &table, &mutex);
    top = std::make_unique<ScriptedSocket>(&runner);
    parameters.proxy = proxy.get();
    parameters.top = top.get();
    clk::Advance(1);
  }
  void TearDown() override {
    runner.CancelTimers();
    proxy.reset();
    DestroyMutexObject(mutex);
  }
  // The session thread's turn: every timer that is due now.
  void FireDue() {
    while (table.NextDue() == 0) table.FireDue();
  }

  clk::ManualScope manual;
  Sink sink;
  Session session{&sink};
  Parameters parameters;
  TimerTable table;
  MutexHolder mutex = nullptr;
  ProxyTestStepRunner runner{&session, &parameters};
  ScriptedFactory factory;
  std::unique_ptr<ProxyPipe> proxy;
  std::unique_ptr<ScriptedSocket> top;
};

TEST_F(ProxyTestStepsTest, AnAnswerAsTheLookupTimesOutLeavesTheConnectStepItsFullTime) {
  ProxyConnectStep connect(&runner, nullptr, "SOCKS v5");
  // A dotted name: its answer waits on the resolver's own thread, which
  // this test does not run, so only the test answers.
  NameLookupStep lookup(&runner, &connect, &parameters.targets, "10.9.9.9");
  const ULONG addresses[2] = {0x0A010203, 0};
  const char* names[2] = {"10.9.9.9", nullptr};
  HostRecord answer(addresses, names);
  sink.onRecord = [&](LONG code, LONG value) {
    // The answer arrives while the time-out is being reported.
    if (code == NOTIFY_STEP_LOOKUP_FAILED && value == 3) lookup.DNSMessageReceived(0, nullptr, &answer, nullptr);
  };

  runner.setStep(&lookup);
  FireDue();
  ASSERT_TRUE(sink.Has(NOTIFY_STEP_LOOKUP_START));
  clk::Advance(30000);
  FireDue();
  ASSERT_TRUE(sink.Has(NOTIFY_STEP_LOOKUP_END));
  ASSERT_EQ(top->calls.size(), 1u);  // the connect step's attempt is under way
  clk::Advance(ProxyConnectStep::kAttemptMs - 1);
  FireDue();
  EXPECT_FALSE(sink.Has(NOTIFY_STEP_TIMED_OUT));
  EXPECT_EQ(top->calls.size(), 1u);
  clk::Advance(1);
  FireDue();
  EXPECT_TRUE(sink.Has(NOTIFY_STEP_TIMED_OUT));  // its own time-out, at its time
  EXPECT_EQ(top->calls.back(), "close");
  runner.setStep(nullptr);  // before the steps go
}

}  // namespace
