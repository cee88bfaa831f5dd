// Opening and closing a COM port: its names, one open at a time and owned by
// its handle, the special opener, deferred completion with its 60 s limit,
// the 8 s close delay, credential prompts, and disabling.
#include "tests/serial/serial_test_support.h"

#include "core/registry_settings.h"
#include "platform/ke/object_attributes.h"
#include "platform/reg/registry.h"

namespace serialtest {
namespace {

using OpenTest = PortFixture;

// The SERIALCOMM value of a name, or "" when there is none.
std::string DeviceMapValue(const char16_t* name) {
  UNICODE_STRING path, value;
  RtlInitUnicodeString(&path, u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM");
  RtlInitUnicodeString(&value, name);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE key = nullptr;
  if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) return "";
  UCHAR buffer[256];
  ULONG length = 0;
  NTSTATUS status = ZwQueryValueKey(key, &value, KeyValuePartialInformation, buffer, sizeof(buffer), &length);
  ZwClose(key);
  if (!NT_SUCCESS(status)) return "";
  auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
  std::string text;
  for (ULONG i = 0; i + 1 < info->DataLength; i += 2)
    if (info->Data[i] != 0) text += static_cast<char>(info->Data[i]);
  return info->Type == REG_SZ ? text : "?";
}

TEST_F(OpenTest, ThePortHasItsNamesAndOneOpenAtATime) {
  bool link = false;
  for (auto& n : platform::io::ListNames())
    if (n.name == "\\??\\COM3" && n.target == "\\Device\\CSSerial2") link = true;
  EXPECT_TRUE(link);
  EXPECT_EQ(DeviceMapValue(u"CSSerial2"), "COM3");

  OpenApp();
  Handle second;
  auto r = second.Open();
  ASSERT_TRUE(Wait(r));
  EXPECT_EQ(r->status, STATUS_ACCESS_DENIED);
  app_.Close();
  EXPECT_TRUE(second.OpenNow());
}

// A removed port: its holder's pending requests and every later one fail
// with STATUS_DEVICE_REMOVED, even once the port is listed again and
// another handle has it; new opens are refused until then.
TEST_F(OpenTest, ARemovedPortFailsItsHoldersRequestsAndOpensAgainOnceBack) {
  OpenApp();
  auto pendingRead = app_.Read(10);
  ASSERT_EQ(app_.Set(IOCTL_SERIAL_SET_WAIT_MASK, ULONG{SERIAL_EV_RXCHAR}), STATUS_SUCCESS);
  auto pendingWait = app_.Ioctl(IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, 4);
  EXPECT_TRUE(Pending(pendingRead));
  EXPECT_TRUE(Pending(pendingWait));
  device_->disable();
  ASSERT_TRUE(Wait(pendingRead));  // ends instead of pending for ever
  EXPECT_EQ(pendingRead->status, STATUS_DEVICE_REMOVED);
  ASSERT_TRUE(Wait(pendingWait));
  EXPECT_EQ(pendingWait->status, STATUS_DEVICE_REMOVED);
  EXPECT_EQ(DeviceMapValue(u"CSSerial2"), "");
  auto w = app_.Write("lost");
  ASSERT_TRUE(Wait(w));
  EXPECT_EQ(w->status, STATUS_DEVICE_REMOVED);
  redirector_->SendToPort("xyz");
  clk::Settle();
  auto r = app_.Read(3);
  ASSERT_TRUE(Wait(r));
  EXPECT_EQ(r->status, STATUS_DEVICE_REMOVED);
  Handle other;
  auto o = other.Open();
  ASSERT_TRUE(Wait(o));
  EXPECT_NE(o->status, STATUS_SUCCESS) << "no name leads to a removed port";

  device_->enable();
  EXPECT_EQ(DeviceMapValue(u"CSSerial2"), "COM3");
  EXPECT_TRUE(other.OpenNow()) << "the removed holder's handle no longer holds the port";
  auto stale = app_.Write("stale");
  ASSERT_TRUE(Wait(stale));
  EXPECT_EQ(stale->status, STATUS_DEVICE_REMOVED);
  auto fresh = other.Write("fresh");
  ASSERT_TRUE(Wait(fresh));
  EXPECT_EQ(fresh->status, STATUS_SUCCESS);
  EXPECT_EQ(redirector_->FromPort(), "fresh");
}

// An open still waiting for its connection fails when the port goes, and
// leaves the port free for the next open once it is back.
TEST_F(OpenTest, AnOpenPendingWhenThePortIsRemovedFails) {
  SetGlobal("DeferredPortOpen", 1);
  redirector_->deferred = true;
  auto r = app_.Open();
  EXPECT_TRUE(Pending(r));
  device_->disable();
  ASSERT_TRUE(Wait(r));
  EXPECT_EQ(r->status, STATUS_DEVICE_REMOVED);
  EXPECT_FALSE(device_->IsOpen());
  device_->enable();
  SetGlobal("DeferredPortOpen", 0);
  redirector_->deferred = false;
  Handle next;
  EXPECT_TRUE(next.OpenNow());
}

TEST_F(OpenTest, DeferredOpenWaitsForTheConnectionAndFailsWithItsStatus) {
  SetGlobal("DeferredPortOpen", 1);
  redirector_->deferred = true;
  auto r = app_.Open();
  EXPECT_TRUE(Pending(r));
  redirector_->Report(SERVER_REFUSED);
  ASSERT_TRUE(Wait(r));
  EXPECT_EQ(r->status, STATUS_ACCESS_DENIED);
  EXPECT_FALSE(device_->IsOpen());

  // Once the close delay has let the session go, a new open waits again.
  clk::Run(9000, 500);
  auto again = app_.Open();
  EXPECT_TRUE(Pending(again));
  redirector_->Report(CONNECTION_NEGOTIATED);
  ASSERT_TRUE(Wait(again));
  EXPECT_EQ(again->status, STATUS_SUCCESS);
}

TEST_F(OpenTest, DeferredOpenGivesUpAfter60Seconds) {
  SetGlobal("DeferredPortOpen", 1);
  redirector_->deferred = true;
  auto r = app_.Open();
  clk::Run(59900, 100);
  EXPECT_TRUE(Pending(r));
  clk::Run(200, 100);
  ASSERT_TRUE(Wait(r));
  EXPECT_EQ(r->status, STATUS_ACCESS_DENIED);  // PORT_NOT_AVAILABLE
  // The port is free again.
  clk::Run(9000, 500);
  Handle next;
  auto n = next.Open();
  EXPECT_TRUE(Pending(n));
  redirector_->Report(CONNECTION_NEGOTIATED);
  ASSERT_TRUE(Wait(n));
  EXPECT_EQ(n->status, STATUS_SUCCESS);
}

TEST_F(OpenTest, ARefusedDeferredOpenClosesBothEndsAndStopsTheWorker) {
  SetGlobal("DeferredPortOpen", 1);
  redirector_->deferred = true;
  redirector_->duringOpen = [this] { redirector_->Report(SERVER_CONNECT_FAILED); };
  auto r = app_.Open();
  ASSERT_TRUE(Wait(r));
  EXPECT_EQ(r->status, STATUS_ACCESS_DENIED);  // the reported status
  EXPECT_EQ(redirector_->opens, 1);
  EXPECT_EQ(redirector_->closes, 1);
  clk::Settle();
  EXPECT_EQ(device_->Uart().WorkerState(), WORKER_NONE);
  EXPECT_EQ(device_->Uart().OpenState(), UART_CLOSED);
}

TEST_F(OpenTest, ACancelledPendingOpenIsAbandoned) {
  SetGlobal("DeferredPortOpen", 1);
  redirector_->deferred = true;
  auto r = app_.Open();
  EXPECT_TRUE(Pending(r));
  app_.CancelOpen();
  ASSERT_TRUE(Wait(r));
  EXPECT_EQ(r->status, STATUS_CANCELLED);
  EXPECT_FALSE(device_->IsOpen());
}

TEST_F(OpenTest, AReopenWithinTheCloseDelayReusesTheSession) {
  OpenApp();
  EXPECT_EQ(redirector_->opens, 1);
  app_.Close();
  clk::Run(7000, 500);
  EXPECT_EQ(redirector_->closes, 0);
  OpenApp();
  EXPECT_EQ(redirector_->opens, 1);
  EXPECT_EQ(redirector_->reopens, 1);
  app_.Close();
  clk::Run(7900, 100);
  EXPECT_EQ(redirector_->closes, 0);
  clk::Run(200, 100);
  EXPECT_EQ(redirector_->closes, 1);
  clk::Settle();
  EXPECT_EQ(device_->Uart().WorkerState(), WORKER_NONE);
  OpenApp();
  EXPECT_EQ(redirector_->opens, 2);  // released: a fresh open
}

TEST_F(OpenTest, TheOpenWaitsAtMostTwoSecondsForTheWorker) {
  static std::atomic<bool> hold{false};
  hold = true;
  VirtualUART::workerStartHook = [] {
    while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  ResultRef r;
  std::atomic<PKTHREAD> openerThread{nullptr};
  std::thread opener([&] {
    openerThread = KeGetCurrentThread();
    r = app_.Open();  // the open runs on its caller's thread
  });
  // Time moves only once the open is in its timed wait for the worker.
  ASSERT_TRUE(testsupport::WaitFor([&] {
    return device_->Uart().WorkerState() != WORKER_NONE && platform::threads::IsWaiting(openerThread);
  }));
  clk::Advance(1999);
  EXPECT_TRUE(platform::threads::IsWaiting(openerThread));  // 1 ms short of its 2 s
  EXPECT_EQ(redirector_->opens, 0);
  clk::Advance(1);
  // The open went on without the worker's signal.
  EXPECT_TRUE(testsupport::WaitFor([&] { return redirector_->opens == 1; }));
  hold = false;
  opener.join();
  ASSERT_TRUE(Wait(r));
  EXPECT_EQ(r->status, STATUS_SUCCESS);
  VirtualUART::workerStartHook = nullptr;
}

TEST_F(OpenTest, TheSpecialOpenerNeitherOwnsNorEndsAnotherSession) {
  auto rundll = platform::io::MakeLocalProcess(4242, "RunDll32.EXE", 1000, 1000, {}, 1);
  SetGlobal("DeferredPortOpen", 1);
  redirector_->deferred = true;

  // With deferred open on: answered at once, not attached, not marked open.
  Handle applet(rundll);
  ASSERT_TRUE(applet.OpenNow());
  EXPECT_FALSE(device_->IsOpen());
  EXPECT_EQ(redirector_->opens, 0);

  // Another application opens; the applet's requests cannot touch its session.
  auto r = app_.Open();
  EXPECT_TRUE(Pending(r));
  ULONG mask = SERIAL_EV_RXCHAR;
  EXPECT_EQ(applet.Set(IOCTL_SERIAL_SET_WAIT_MASK, mask), STATUS_ACCESS_DENIED);
  EXPECT_TRUE(Pending(r));  // not completed as if it were a wait
  redirector_->Report(CONNECTION_NEGOTIATED);
  ASSERT_TRUE(Wait(r));
  EXPECT_EQ(r->status, STATUS_SUCCESS);

  auto read = app_.Read(4);
  EXPECT_TRUE(Pending(read));
  applet.Close();  // its clean-up and close are its own
  EXPECT_TRUE(device_->IsOpen());
  EXPECT_TRUE(Pending(read));
  redirector_->SendToPort("data");
  ASSERT_TRUE(Wait(read));
  EXPECT_EQ(read->Text(), "data");
}

TEST_F(OpenTest, TheSpecialOpenerWithoutDeferredOpenAttachesAfter200ms) {
  auto rundll = platform::io::MakeLocalProcess(4243, "rundll32.exe", 1000, 1000, {}, 1);
  Handle applet(rundll);
  ASSERT_TRUE(applet.OpenNow());
  EXPECT_TRUE(device_->IsOpen());
  clk::Run(150, 10);
  EXPECT_EQ(redirector_->opens, 0);
  clk::Run(100, 10);
  EXPECT_EQ(redirector_->opens, 1);
  applet.Close();
  EXPECT_FALSE(device_->IsOpen());
}

TEST_F(OpenTest, CredentialPromptHoldsTheOpenUntilItsAnswer) {
  SetNumber("Ports\\COM3", "AuthSource", 4);
  redirector_->prompt = true;
  auto r = app_.Open();
  EXPECT_TRUE(Pending(r));
  ASSERT_EQ(control_.broker.prompts.size(), 1u);
  ULONG64 id = control_.broker.prompts[0].second;
  EXPECT_EQ(control_.broker.prompts[0].first, 2);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(redirector_->opens, 0);

  EXPECT_EQ(device_->CredentialsResponse(0, "u", "p"), STATUS_ACCESS_DENIED);
  EXPECT_EQ(device_->CredentialsResponse(id + 1, "u", "p"), STATUS_ACCESS_DENIED);
  EXPECT_EQ(device_->CredentialsResponse(id, std::string(64, 'u').c_str(), "p"), STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(Pending(r));
  EXPECT_EQ(device_->CredentialsResponse(id, "alice", "secret"), STATUS_SUCCESS);
  ASSERT_TRUE(Wait(r));
  EXPECT_EQ(r->status, STATUS_SUCCESS);
  EXPECT_EQ(device_->CredentialsResponse(id, "mallory", "x"), STATUS_ACCESS_DENIED);  // answered once

  char user[64], password[64];
  EXPECT_FALSE(device_->GetCredentials(user, 5, password, 64));
  ASSERT_TRUE(device_->GetCredentials(user, 64, password, 64));
  EXPECT_STREQ(user, "alice");
  EXPECT_STREQ(password, "secret");
  app_.Close();
  ASSERT_TRUE(device_->GetCredentials(user, 64, password, 64));
  EXPECT_STREQ(password, "");  // wiped at close
}

TEST_F(OpenTest, ClosingWhileThePromptIsOpenWithdrawsIt) {
  SetNumber("Ports\\COM3", "AuthSource", 4);
  redirector_->prompt = true;
  auto rundll = platform::io::MakeLocalProcess(4244, "rundll32.exe", 1000, 1000, {}, 1);
  Handle applet(rundll);  // its open completes at once while the prompt is out
  ASSERT_TRUE(applet.OpenNow());
  ASSERT_EQ(control_.broker.prompts.size(), 1u);
  ULONG64 id = control_.broker.prompts[0].second;
  applet.Close();
  ASSERT_EQ(control_.broker.cancels.size(), 1u);
  EXPECT_EQ(control_.broker.cancels[0].second, id);
  EXPECT_EQ(device_->CredentialsResponse(id, "late", "x"), STATUS_ACCESS_DENIED);
  EXPECT_EQ(redirector_->opens, 0);
}

TEST_F(OpenTest, WithoutAPrompterTheOpenGoesOnWithoutCredentials) {
  SetNumber("Ports\\COM3", "AuthSource", 4);
  redirector_->prompt = true;
  control_.broker.registered = false;
  OpenApp();
  EXPECT_EQ(redirector_->opens, 1);
  EXPECT_EQ(device_->PendingCredentialRequest(), 0u);
}

TEST_F(OpenTest, FileInformationAndTheUnitsNameOfAStandardFile) {
  OpenApp();
  platform::io::RequestParams p;
  p.majorFunction = IRP_MJ_QUERY_INFORMATION;
  p.infoClass = FileStandardInformation;
  p.outputLength = 24;
  auto r = app_.Submit(p);
  ASSERT_TRUE(Wait(r));
  EXPECT_EQ(r->status, STATUS_SUCCESS);
  EXPECT_EQ(r->information, 24u);
  EXPECT_EQ(r->output, std::vector<UCHAR>(24, 0));
  p.infoClass = FileBasicInformation;
  r = app_.Submit(p);
  ASSERT_TRUE(Wait(r));
  EXPECT_EQ(r->status, STATUS_INVALID_PARAMETER);
  p.majorFunction = IRP_MJ_SET_INFORMATION;
  p.infoClass = FileEndOfFileInformation;
  p.input.assign(8, 0);
  r = app_.Submit(p);
  ASSERT_TRUE(Wait(r));
  EXPECT_EQ(r->status, STATUS_SUCCESS);
}

}  // namespace
}  // namespace serialtest
