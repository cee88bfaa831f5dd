// The wait engine: WAIT_ON_MASK for each event the port raises, new masks,
// the PreserveEventWord rule, one wait at a time, and clean-up.
#include "tests/serial/serial_test_support.h"

namespace serialtest {
namespace {

class WaitTest : public PortFixture {
 protected:
  void SetUp() override {
    PortFixture::SetUp();
    OpenApp();
  }
  NTSTATUS Mask(ULONG mask) { return app_.Set(IOCTL_SERIAL_SET_WAIT_MASK, mask); }
  ResultRef WaitOn() { return app_.Ioctl(IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, 4); }
};

TEST_F(WaitTest, EachEventCompletesAWaitForIt) {
  ASSERT_EQ(app_.Set(IOCTL_SERIAL_SET_CHARS, SERIAL_CHARS{0, 0, 0, 'z', 0x11, 0x13}), STATUS_SUCCESS);
  struct Event {
    const char* name;
    ULONG mask;
    std::function<void()> raise;
  };
  TestRedirector* r = redirector_;
  Handle& app = app_;
  const std::vector<Event> events = {
      {"RXCHAR", SERIAL_EV_RXCHAR, [r] { r->SendToPort("a"); }},
      {"RXFLAG", SERIAL_EV_RXFLAG, [r] { r->SendToPort("xyz"); }},
      {"TXEMPTY", SERIAL_EV_TXEMPTY, [&app] { app.Write("out"); }},
      {"CTS", SERIAL_EV_CTS, [r] { r->Modem(0, LINE_CTS); }},
      {"DSR", SERIAL_EV_DSR, [r] { r->Modem(0, LINE_DSR); }},
      {"RLSD", SERIAL_EV_RLSD, [r] { r->Modem(LINE_CD, LINE_CD); }},
      {"BREAK", SERIAL_EV_BREAK, [r] { r->Modem(LINE_BREAK, LINE_BREAK); }},
      {"RING", SERIAL_EV_RING, [r] { r->Modem(LINE_RING, LINE_RING); }},
  };
  for (const Event& e : events) {
    ASSERT_EQ(Mask(e.mask), STATUS_SUCCESS) << e.name;
    auto w = WaitOn();
    EXPECT_TRUE(Pending(w)) << e.name;
    e.raise();
    ASSERT_TRUE(Wait(w)) << e.name;
    EXPECT_EQ(w->status, STATUS_SUCCESS) << e.name;
    EXPECT_EQ(w->information, 4u) << e.name;
    EXPECT_EQ(w->As<ULONG>(), e.mask) << e.name;
  }
  // The redirector's engine-ready line is no modem event.
  ASSERT_EQ(Mask(SERIAL_EV_CTS | SERIAL_EV_DSR | SERIAL_EV_RLSD | SERIAL_EV_RING), STATUS_SUCCESS);
  ULONG before = app_.Get<ULONG>(IOCTL_SERIAL_GET_MODEMSTATUS);
  auto w = WaitOn();
  redirector_->Modem(LINE_ENGINE_READY, LINE_ENGINE_READY);
  EXPECT_TRUE(Pending(w));
  EXPECT_EQ(app_.Get<ULONG>(IOCTL_SERIAL_GET_MODEMSTATUS), before & ~0x0Fu);
  ASSERT_EQ(Mask(0), STATUS_SUCCESS);
  ASSERT_TRUE(Wait(w));
}

TEST_F(WaitTest, ANewMaskEndsThePendingWaitWithNoEvent) {
  ASSERT_EQ(Mask(SERIAL_EV_RXCHAR), STATUS_SUCCESS);
  auto w = WaitOn();
  EXPECT_TRUE(Pending(w));
  auto second = WaitOn();
  ASSERT_TRUE(Wait(second));
  EXPECT_EQ(second->status, STATUS_INVALID_PARAMETER);
  ASSERT_EQ(Mask(SERIAL_EV_DSR), STATUS_SUCCESS);
  ASSERT_TRUE(Wait(w));
  EXPECT_EQ(w->status, STATUS_SUCCESS);
  EXPECT_EQ(w->information, 4u);
  EXPECT_EQ(w->As<ULONG>(), 0u);
}

TEST_F(WaitTest, PreserveEventWordKeepsEventsThatCameBeforeTheWait) {
  for (ULONG preserve : {1u, 0u}) {
    app_.Close();
    SetGlobal("PreserveEventWord", preserve);
    OpenApp();
    ASSERT_EQ(Mask(SERIAL_EV_RXCHAR), STATUS_SUCCESS);
    redirector_->SendToPort("early");
    clk::Settle();
    auto w = WaitOn();
    if (preserve != 0) {
      ASSERT_TRUE(Wait(w));
      EXPECT_EQ(w->As<ULONG>(), SERIAL_EV_RXCHAR);
    } else {
      EXPECT_TRUE(Pending(w));
      redirector_->SendToPort("late");
      ASSERT_TRUE(Wait(w));
      EXPECT_EQ(w->As<ULONG>(), SERIAL_EV_RXCHAR);
    }
  }
}

TEST_F(WaitTest, ClosingTheHandleCancelsItsWait) {
  ASSERT_EQ(Mask(SERIAL_EV_RING), STATUS_SUCCESS);
  auto w = WaitOn();
  EXPECT_TRUE(Pending(w));
  app_.Close();
  ASSERT_TRUE(Wait(w));
  EXPECT_EQ(w->status, STATUS_CANCELLED);
  // The next open starts with a clean wait state.
  OpenApp();
  EXPECT_EQ(app_.Get<ULONG>(IOCTL_SERIAL_GET_WAIT_MASK), 0u);
}

TEST_F(WaitTest, CancellingTheWaitLeavesTheOpen) {
  ASSERT_EQ(Mask(SERIAL_EV_RXCHAR), STATUS_SUCCESS);
  auto w = WaitOn();
  EXPECT_TRUE(Pending(w));
  app_.CancelAll();
  ASSERT_TRUE(Wait(w));
  EXPECT_EQ(w->status, STATUS_CANCELLED);
  EXPECT_TRUE(device_->IsOpen());
  auto again = WaitOn();
  redirector_->SendToPort("x");
  ASSERT_TRUE(Wait(again));
  EXPECT_EQ(again->As<ULONG>(), SERIAL_EV_RXCHAR);
}

}  // namespace
}  // namespace serialtest
