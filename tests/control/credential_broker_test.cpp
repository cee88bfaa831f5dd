// The credential prompt broker through the control device: registration of
// the one prompter, delivery of prompts and withdrawals, answers, and the
// prompt and pending time-outs on the manual clock.
#include "control/credential_broker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "control/control_requests.h"
#include "core/debug_trace.h"
#include "core/trace_buffer.h"
#include "platform/io/manager.h"
#include "platform/io/user.h"
#include "platform/ke/clock.h"
#include "tests/serial/serial_test_support.h"

namespace {

// Works the credential broker from both sides: the port's side by calling Prompt and CancelPrompt
// directly, the prompter's side by overlapped requests on two handles. A prompt is queued, fetched
// by a request that may already be waiting, and then answered, withdrawn or timed out. The fixture
// keeps the buffers of pending requests, since the device writes its replies into them. Time
// passes as the tests run the manual clock, so time-outs are checked just before and just after
// they fall due. Most tests call Register first, because the broker refuses prompts and fetches
// without a prompter.
serialtest::TestFactory* gFactory = nullptr;
std::vector<ZVSerialDevice*> gPorts;

// The control device, and COM5 and COM6 when a factory is given.
NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  KitInstallDispatch(driver);
  // The ports were constructed with the control device, so they are deleted before it.
  driver->DriverUnload = [](PDRIVER_OBJECT) {
    for (ZVSerialDevice* p : gPorts) delete p;
    gPorts.clear();
    delete controlDevice;
    controlDevice = nullptr;
  };
  KDevice* device = CreateControlDevice(driver, 0);
  if (!device) return STATUS_INSUFFICIENT_RESOURCES;
  // gFactory is read while the driver loads, so a test that wants ports has to set it before SetUp
  // loads the driver. Units 4 and 5 are COM5 and COM6.
  if (gFactory) {
    KitDevice::InstallDispatch(driver);
    for (LONG unit : {4, 5}) gPorts.push_back(new ZVSerialDevice(controlDevice, gFactory, unit));
  }
  return controlDevice->ConstructionStatus();
}

// The command goes at offset 4 and everything else stays zero. The length must be at least 8, as
// the copy checks no bounds; the tests use odd lengths on purpose.
std::vector<UCHAR> Command(ULONG command, ULONG length) {
  std::vector<UCHAR> b(length, 0);
  std::memcpy(b.data() + 4, &command, 4);
  return b;
}

// A request left pending on an overlapped handle.
struct Pending {
  // Serves as input and output, so it must not be resized or moved while the request is pending.
  // The same holds for the OVERLAPPED.
  std::vector<UCHAR> buffer;
  OVERLAPPED ov{};
};

class CredentialBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    serialtest::ResetRegistry();
    platform::io::user::UseInProcess();
    ASSERT_EQ(platform::io::LoadDriver(&Entry, u"RtcTest", u"\\Registry\\Machine\\System\\RtcTest", &driver_),
              STATUS_SUCCESS);
    prompter_ = Open();
    other_ = Open();
    // Belongs to the control device, so it is of no use once the driver is unloaded.
    broker_ = controlDevice->Credentials();
  }
  void TearDown() override {
    // Pending requests are cancelled and settled before their handles close, and the driver is
    // unloaded last, while the buffers in held_ still exist.
    CancelIo(prompter_);
    CancelIo(other_);
    platform::clock::Settle();
    CloseHandle(prompter_);
    CloseHandle(other_);
    platform::clock::Run(20000, 1000);
    EXPECT_TRUE(platform::io::UnloadDriver(driver_).empty());
    // The factory is a member of the test that set it, so the pointer must not reach the next
    // test's Entry.
    gFactory = nullptr;
  }
  static HANDLE Open() {
    HANDLE h = CreateFileA("\\\\.\\CSSerialProxy", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    return h;
  }
  // Starts a request; returns 0 when it stays pending, else the Win32 error
  // of its completion (ERROR_SUCCESS shown as ~0u).
  DWORD Start(HANDLE h, Pending& p) {
    DWORD n = 0;
    BOOL ok = DeviceIoControl(h, CTLIOCTL_CREDENTIALPROMPT, p.buffer.data(), static_cast<DWORD>(p.buffer.size()),
                              p.buffer.data(), static_cast<DWORD>(p.buffer.size()), &n, &p.ov);
    if (ok) return ~0u;
    DWORD e = GetLastError();
    return e == ERROR_IO_PENDING ? 0 : e;
  }
  // Win32 error of a finished request (0 on success), or WAIT_TIMEOUT.
  DWORD Finish(HANDLE h, Pending& p, DWORD* got = nullptr) {
    DWORD n = 0;
    // A wait of zero only polls. A request still pending then fails with ERROR_IO_INCOMPLETE,
    // which is turned into WAIT_TIMEOUT below.
    BOOL ok = GetOverlappedResultEx(h, &p.ov, &n, 0, FALSE);
    if (got) *got = n;
    if (ok) return 0;
    DWORD e = GetLastError();
    return e == ERROR_IO_INCOMPLETE ? WAIT_TIMEOUT : e;
  }
  DWORD Answer(HANDLE h, ULONG64 id, const char* port, const std::string& user, ULONG length = kRtcCommandLength) {
    Pending& p = New(Command(RTCIOCTL_CREDENTIALS, length));
    std::memcpy(p.buffer.data() + 12, port, std::strlen(port));
    std::memcpy(p.buffer.data() + 48, &id, 8);
    // At most 64 bytes are copied and no terminator is added. A shorter name ends in the buffer's
    // zeros, while one of 64 characters fills the field with no zero after it.
    std::memcpy(p.buffer.data() + 56, user.data(), std::min<size_t>(user.size(), 64));
    DWORD e = Start(h, p);
    // Both an answer completed at once and one left pending come back as 0, so the result tells
    // only refusals apart.
    return e == ~0u ? 0 : e;
  }
  // Requests live until the handles are closed.
  Pending& New(std::vector<UCHAR> buffer) {
    // Adding at the end of a deque does not move the elements already there, so references and
    // OVERLAPPED addresses in use stay valid. A vector could move them.
    held_.emplace_back();
    held_.back().buffer = std::move(buffer);
    return held_.back();
  }
  // The registration lasts as long as this request stays pending, so the expected result is 0,
  // meaning pending, and not completion.
  void Register() {
    enable_.buffer = Command(RTCIOCTL_ENABLEPROMPT, 12);
    ASSERT_EQ(Start(prompter_, enable_), 0u);
  }
  static std::string PortName(const Pending& p) { return reinterpret_cast<const char*>(p.buffer.data() + 12); }
  static ULONG64 Id(const Pending& p) {
    ULONG64 id;
    std::memcpy(&id, p.buffer.data() + 48, 8);
    return id;
  }

  platform::clock::ManualScope manual_;
  PDRIVER_OBJECT driver_ = nullptr;
  HANDLE prompter_ = INVALID_HANDLE_VALUE, other_ = INVALID_HANDLE_VALUE;
  RealTimeCredentials* broker_ = nullptr;
  Pending enable_;
  std::deque<Pending> held_;
};

TEST_F(CredentialBrokerTest, LengthsAndUnknownCommandsAreRefused) {
  // Registered first, so that a refusal is about the length or the command and not about access.
  // Each length is one off the accepted 12, 56 or 192, and command 4 is unknown at a valid length.
  Register();
  struct Case {
    ULONG command, length;
  } cases[] = {{RTCIOCTL_ENABLEPROMPT, 11}, {RTCIOCTL_ENABLEPROMPT, 13}, {RTCIOCTL_GETNEXTPROMPT, 55},
               {RTCIOCTL_GETNEXTCANCEL, 57}, {RTCIOCTL_CREDENTIALS, 191}, {4, 56}};
  for (auto c : cases) {
    Pending& p = New(Command(c.command, c.length));
    EXPECT_EQ(Start(prompter_, p), ERROR_INVALID_PARAMETER) << c.command << " " << c.length;
  }
}

TEST_F(CredentialBrokerTest, OnlyTheRegisteredPrompterIsServed) {
  EXPECT_EQ(broker_->Prompt(4, 1), STATUS_UNSUCCESSFUL);  // nobody registered: nothing listed
  Pending& early = New(Command(RTCIOCTL_GETNEXTPROMPT, 56));
  EXPECT_EQ(Start(prompter_, early), ERROR_ACCESS_DENIED);
  Register();
  Pending& second = New(Command(RTCIOCTL_ENABLEPROMPT, 12));
  EXPECT_EQ(Start(other_, second), ERROR_ACCESS_DENIED);
  // Even the handle that is registered cannot register again. The buffer can be reused because the
  // refusal before it ended the request.
  EXPECT_EQ(Start(prompter_, second), ERROR_ACCESS_DENIED);
  for (ULONG command : {RTCIOCTL_GETNEXTPROMPT, RTCIOCTL_GETNEXTCANCEL}) {
    Pending& p = New(Command(command, 56));
    EXPECT_EQ(Start(other_, p), ERROR_ACCESS_DENIED);
  }
  EXPECT_EQ(Answer(other_, 1, "COM5", "u"), ERROR_ACCESS_DENIED);

  // Unregistering is cancelling the registration; a new prompter may come.
  CancelIo(prompter_);
  EXPECT_EQ(Finish(prompter_, enable_), ERROR_OPERATION_ABORTED);
  EXPECT_EQ(broker_->Prompt(4, 2), STATUS_UNSUCCESSFUL);
  Pending& again = New(Command(RTCIOCTL_ENABLEPROMPT, 12));
  EXPECT_EQ(Start(other_, again), 0u);
  EXPECT_EQ(Finish(other_, again), WAIT_TIMEOUT);
}

TEST_F(CredentialBrokerTest, WaitingFetchGetsThePromptAndAnUnansweredOneIsWithdrawnAfterSixtySeconds) {
  Register();
  Pending& fetch = New(Command(RTCIOCTL_GETNEXTPROMPT, 56));
  // The fetch waits before there is a prompt, so Prompt itself has to complete it. The id fills
  // all eight bytes, which would show up a cut to 32 bits.
  ASSERT_EQ(Start(prompter_, fetch), 0u);
  ASSERT_EQ(broker_->Prompt(4, 0x1122334455667788ull), STATUS_SUCCESS);
  DWORD got = 0;
  ASSERT_EQ(Finish(prompter_, fetch, &got), 0u);
  EXPECT_EQ(got, 56u);
  EXPECT_EQ(PortName(fetch), "COM5");
  EXPECT_EQ(Id(fetch), 0x1122334455667788ull);

  Pending& cancel = New(Command(RTCIOCTL_GETNEXTCANCEL, 56));
  ASSERT_EQ(Start(prompter_, cancel), 0u);
  // 59 seconds is just short of the limit and the next 2 bring it to 61, so the withdrawal must
  // arrive between the two checks.
  platform::clock::Run(59'000, 1000);
  EXPECT_EQ(Finish(prompter_, cancel), WAIT_TIMEOUT);
  platform::clock::Run(2'000, 1000);
  ASSERT_EQ(Finish(prompter_, cancel, &got), 0u);
  EXPECT_EQ(PortName(cancel), "COM5");
  EXPECT_EQ(Id(cancel), 0x1122334455667788ull);
  // The late answer finds nothing pending, and the port has nothing to withdraw.
  EXPECT_EQ(Answer(prompter_, 0x1122334455667788ull, "COM5", "me"), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(broker_->CancelPrompt(4, 0x1122334455667788ull), STATUS_INVALID_PARAMETER);
}

TEST_F(CredentialBrokerTest, OnlyTheFirstQueuedPromptTimesOutUnfetched) {
  Register();
  ASSERT_EQ(broker_->Prompt(0, 10), STATUS_SUCCESS);
  ASSERT_EQ(broker_->Prompt(1, 11), STATUS_SUCCESS);
  // Both prompts are queued at the same moment, yet after 121 seconds only id 10 is gone: the time
  // of the second does not run while it is behind the first.
  platform::clock::Run(121'000, 1000);
  // The first is dropped without telling the prompter; the second is still there.
  EXPECT_EQ(broker_->CancelPrompt(0, 10), STATUS_INVALID_PARAMETER);
  Pending& fetch = New(Command(RTCIOCTL_GETNEXTPROMPT, 56));
  ASSERT_EQ(Start(prompter_, fetch), ~0u);
  EXPECT_EQ(PortName(fetch), "COM2");
  EXPECT_EQ(Id(fetch), 11u);
  Pending& cancel = New(Command(RTCIOCTL_GETNEXTCANCEL, 56));
  ASSERT_EQ(Start(prompter_, cancel), 0u);
  // Id 10 was not fetched, so the prompter has nothing to take back and no withdrawal is sent.
  EXPECT_EQ(Finish(prompter_, cancel), WAIT_TIMEOUT);
}

TEST_F(CredentialBrokerTest, ClosingThePortWithdrawsADeliveredPromptAndForgetsAQueuedOne) {
  Register();
  ASSERT_EQ(broker_->Prompt(6, 20), STATUS_SUCCESS);
  ASSERT_EQ(broker_->Prompt(7, 21), STATUS_SUCCESS);
  Pending& fetch = New(Command(RTCIOCTL_GETNEXTPROMPT, 56));
  ASSERT_EQ(Start(prompter_, fetch), ~0u);
  EXPECT_EQ(Id(fetch), 20u);
  EXPECT_EQ(broker_->CancelPrompt(7, 20), STATUS_INVALID_PARAMETER);  // the id belongs to another port
  // Id 20 was fetched, so cancelling it queues a withdrawal for the prompter. Id 21 was still
  // queued and simply disappears, which is why the second GETNEXTCANCEL below stays pending.
  EXPECT_EQ(broker_->CancelPrompt(6, 20), STATUS_SUCCESS);
  EXPECT_EQ(broker_->CancelPrompt(7, 21), STATUS_SUCCESS);
  Pending& cancel = New(Command(RTCIOCTL_GETNEXTCANCEL, 56));
  ASSERT_EQ(Start(prompter_, cancel), ~0u);
  EXPECT_EQ(PortName(cancel), "COM7");
  EXPECT_EQ(Id(cancel), 20u);
  Pending& more = New(Command(RTCIOCTL_GETNEXTCANCEL, 56));
  ASSERT_EQ(Start(prompter_, more), 0u);
  Pending& fetchMore = New(Command(RTCIOCTL_GETNEXTPROMPT, 56));
  ASSERT_EQ(Start(prompter_, fetchMore), 0u);
  // 200 seconds is longer than both the 60-second and the 120-second limit.
  platform::clock::Run(200'000, 1000);  // no timer of a withdrawn request is left
  EXPECT_EQ(Finish(prompter_, more), WAIT_TIMEOUT);
  EXPECT_EQ(Finish(prompter_, fetchMore), WAIT_TIMEOUT);
}

TEST_F(CredentialBrokerTest, AnAnswerForAPortThatDoesNotExistDropsTheRequest) {
  Register();
  ASSERT_EQ(broker_->Prompt(2, 30), STATUS_SUCCESS);
  Pending& fetch = New(Command(RTCIOCTL_GETNEXTPROMPT, 56));
  ASSERT_EQ(Start(prompter_, fetch), ~0u);
  // Without a factory no port exists, so COM3 cannot be found. The 64-character name leaves its
  // field without a terminator; both answers give the same error, and CancelPrompt then finds the
  // request gone.
  EXPECT_EQ(Answer(prompter_, 30, "COM3", std::string(64, 'x')), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Answer(prompter_, 30, "COM3", "me"), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(broker_->CancelPrompt(2, 30), STATUS_INVALID_PARAMETER);
  Pending& cancel = New(Command(RTCIOCTL_GETNEXTCANCEL, 56));
  ASSERT_EQ(Start(prompter_, cancel), 0u);
  // Goes past the 60 seconds after which an unanswered prompt would be withdrawn, to show that the
  // dropped one is not.
  platform::clock::Run(70'000, 1000);
  EXPECT_EQ(Finish(prompter_, cancel), WAIT_TIMEOUT);
}

}  // namespace

namespace {

TEST_F(CredentialBrokerTest, APrompterThatClosesItsHandleIsUnregistered) {
  Register();
  ASSERT_EQ(broker_->Prompt(3, 40), STATUS_SUCCESS);
  CloseHandle(prompter_);
  // A new handle in the same variable gives TearDown something valid to cancel and close. It is
  // not registered, which lets other_ take over below.
  prompter_ = Open();
  platform::clock::Settle();
  // Prompts stay listed for the next prompter.
  Pending& enable = New(Command(RTCIOCTL_ENABLEPROMPT, 12));
  ASSERT_EQ(Start(other_, enable), 0u);
  Pending& fetch = New(Command(RTCIOCTL_GETNEXTPROMPT, 56));
  ASSERT_EQ(Start(other_, fetch), ~0u);
  EXPECT_EQ(Id(fetch), 40u);
}

}  // namespace

namespace {

class CredentialBrokerPortTest : public CredentialBrokerTest {
 protected:
  void SetUp() override {
    // Has to come before the base SetUp, which loads the driver and so runs Entry.
    gFactory = &factory_;
    CredentialBrokerTest::SetUp();
  }
  // Destroyed after TearDown has unloaded the driver, so it outlives the ports that use it.
  serialtest::TestFactory factory_;
};

TEST_F(CredentialBrokerPortTest, AnAnswerReachesOnlyThePortWhoseOpenAsked) {
  Register();
  ASSERT_EQ(broker_->Prompt(4, 60), STATUS_SUCCESS);
  ASSERT_EQ(broker_->Prompt(4, 61), STATUS_SUCCESS);
  // Fetches both prompts, so that each id is delivered and can be answered.
  for (int i = 0; i < 2; ++i) {
    Pending& fetch = New(Command(RTCIOCTL_GETNEXTPROMPT, 56));
    ASSERT_EQ(Start(prompter_, fetch), ~0u);
    EXPECT_EQ(PortName(fetch), "COM5");
  }
  // Naming another existing port drops the answer; the right port gives its
  // own verdict (no open of its waits for this id).
  EXPECT_EQ(Answer(prompter_, 60, "COM6", "me"), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Answer(prompter_, 61, "COM5", "me"), ERROR_ACCESS_DENIED);
  // The port's refusal used up id 61 all the same, so a repeated answer finds nothing.
  EXPECT_EQ(Answer(prompter_, 61, "COM5", "me"), ERROR_INVALID_PARAMETER);
}

TEST_F(CredentialBrokerPortTest, AnUnansweredPromptLetsThePortGoOnWithEmptyStringsAndSaysSo) {
  // Only its address matters, as the key under which the reader is added and removed.
  int reader = 0;
  TraceBuffer* trace = debugTrace->AddReader(65536, &reader);
  ASSERT_NE(trace, nullptr);
  auto traced = [&] {
    // Takes the whole block with its length, so zero bytes between records do not end the search.
    std::string all(reinterpret_cast<const char*>(trace->Data()), trace->Size());
    return all.find("Timeout waiting for credentials; using empty strings") != std::string::npos &&
           all.find("COM5") != std::string::npos;
  };
  Register();
  ASSERT_EQ(broker_->Prompt(4, 70), STATUS_SUCCESS);
  // 119 seconds is just short of the 120-second limit, and the next 2 pass it.
  platform::clock::Run(119'000, 1000);
  EXPECT_FALSE(traced());
  platform::clock::Run(2'000, 1000);
  platform::clock::Settle();
  EXPECT_TRUE(traced());
  EXPECT_EQ(broker_->CancelPrompt(4, 70), STATUS_INVALID_PARAMETER);
  // This reader was added without a handle, so no close would remove it.
  debugTrace->RemoveReader(&reader);
}

}  // namespace
