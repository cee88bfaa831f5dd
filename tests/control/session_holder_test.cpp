// Sessions through CTLIOCTL_AUTOCONFIG with a scripted session kind: the
// holder's queue and its kept slot for the end record, the caller's event,
// STOP while the session runs, and a file's clean-up that stops every
// session the file started.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/control_device.h"
#include "control/control_requests.h"
#include "control/session_requests.h"
#include "platform/io/errorlog.h"
#include "platform/io/manager.h"
#include "platform/io/process.h"
#include "platform/io/transport.h"
#include "platform/io/user.h"
#include "tests/support/wait.h"

namespace {

using testsupport::WaitFor;

struct Script {
  int posts = 0;
  bool waitForStop = false;
  bool refuseStart = false;
  bool holdStart = false;  // start() waits until the test opens the gate
  bool holdEnd = false;    // the thread ends only once gLetEnd is set
};
Script gScript;
std::atomic<int> gLive{0}, gStops{0}, gThreadsDone{0};
std::atomic<bool> gLetEnd{false};

// The gate of a held start().
struct StartGate {
  std::mutex lock;
  std::condition_variable cv;
  bool inside = false;
  bool open = false;
};
StartGate gGate;

class ScriptedSession : public AutoConfigurationSession {
 public:
  explicit ScriptedSession(NotificationSink* sink) : AutoConfigurationSession(sink), script_(gScript) { ++gLive; }
  ~ScriptedSession() override { --gLive; }

  bool start(const UCHAR*) override {
    if (script_.holdStart) {
      std::unique_lock<std::mutex> hold(gGate.lock);
      gGate.inside = true;
      gGate.cv.notify_all();
      gGate.cv.wait(hold, [] { return gGate.open; });
    }
    return !script_.refuseStart && LaunchThread(&Main);
  }
  void stop() override {
    ++gStops;
    stopped_.Set();
  }

 private:
  static void Main(PVOID context) {
    auto* self = static_cast<ScriptedSession*>(context);
    for (int i = 0; i < self->script_.posts; ++i) self->Post(0x70000 + i, i, ("record " + std::to_string(i)).c_str());
    if (self->script_.waitForStop) WaitForEvent(self->stopped_, 60000);
    if (self->script_.holdEnd) testsupport::WaitFor([] { return gLetEnd.load(); });
    self->Post(kSessionEnded);
    ++gThreadsDone;
    self->safeDelete();
    PsTerminateSystemThread(STATUS_SUCCESS);
  }

  Script script_;
  EventObject stopped_;
};

class ScriptedFactory : public AutoConfigurationSessionFactory {
 public:
  AutoConfigurationSession* create(NotificationSink* sink) override { return new ScriptedSession(sink); }
};
ScriptedFactory gFactory;

SessionRequests* gSessions = nullptr;
KDevice* gDevice = nullptr;

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  KitInstallDispatch(driver);
  driver->DriverUnload = [](PDRIVER_OBJECT) {
    delete gDevice;
    gDevice = nullptr;
    gSessions = nullptr;
    controlDevice = nullptr;
  };
  auto* device = new ControlDevice(driver, 0);
  gSessions = new SessionRequests(&gFactory, &gFactory, &gFactory);
  device->Own(gSessions);
  device->SetAutoConfigHandler(gSessions);
  controlDevice = device;
  gDevice = device;
  return device->ConstructionStatus();
}

void Put32(std::vector<UCHAR>& b, size_t at, ULONG v) { std::memcpy(b.data() + at, &v, 4); }
LONG GetL(const std::vector<UCHAR>& b, size_t at) {
  LONG v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

class SessionHolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gScript = Script{};
    gLive = gStops = gThreadsDone = 0;
    {
      std::lock_guard<std::mutex> hold(gGate.lock);
      gGate.inside = gGate.open = false;
    }
    platform::io::user::UseInProcess();
    ASSERT_EQ(platform::io::LoadDriver(&Entry, u"SessTest", u"\\Registry\\Machine\\System\\SessTest", &driver_),
              STATUS_SUCCESS);
    h_ = Open();
  }
  void TearDown() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    EXPECT_TRUE(platform::io::UnloadDriver(driver_).empty());
    // Unload joined every session thread; the sessions are gone.
    EXPECT_EQ(gLive.load(), 0);
  }
  static HANDLE Open() {
    return CreateFileA("\\\\.\\CSSerialProxy", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  }
  static DWORD Ioctl(HANDLE h, std::vector<UCHAR>& b) {
    DWORD n = 0;
    BOOL ok = DeviceIoControl(h, CTLIOCTL_AUTOCONFIG, b.data(), static_cast<DWORD>(b.size()), b.data(),
                              static_cast<DWORD>(b.size()), &n, nullptr);
    return ok ? 0 : GetLastError();
  }
  static std::vector<UCHAR> StartRecord(ULONG type, HANDLE event) {
    ULONG size = type == SESSION_SERVER ? kAutoConfigStartServer
                 : type == SESSION_PROXYDETECT ? kAutoConfigStartProxyDetect : kAutoConfigStartProxyTest;
    std::vector<UCHAR> b(size, 0);
    Put32(b, 0, size);
    Put32(b, 4, AUTOCONFIG_START);
    Put32(b, 8, type);
    std::memcpy(b.data() + 16, &event, 8);
    return b;
  }
  static DWORD Start(HANDLE h, ULONG type = SESSION_PROXYTEST, HANDLE event = nullptr) {
    auto b = StartRecord(type, event);
    return Ioctl(h, b);
  }
  static DWORD Stop(HANDLE h) {
    std::vector<UCHAR> b(kAutoConfigStop, 0);
    Put32(b, 4, AUTOCONFIG_STOP);
    return Ioctl(h, b);
  }
  // The next record: {code, value, text}; code -1 when none waits, -2 on error.
  struct Record {
    LONG code;
    LONG value;
    std::string text;
  };
  static Record Fetch(HANDLE h) {
    std::vector<UCHAR> b(kAutoConfigGetNotification, 0);
    Put32(b, 4, AUTOCONFIG_GETNOTIFICATION);
    if (Ioctl(h, b) != 0) return {-2, 0, ""};
    if (b[224] != 1) return {-1, 0, ""};
    return {GetL(b, 24), GetL(b, 28), reinterpret_cast<const char*>(b.data() + 32)};
  }

  PDRIVER_OBJECT driver_ = nullptr;
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

TEST_F(SessionHolderTest, AFullQueueKeepsTheFirstThirtyAndTheEndRecord) {
  gScript.posts = 40;
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_EQ(Start(h_, SESSION_PROXYTEST, event), 0u);
  ASSERT_TRUE(WaitFor([] { return gThreadsDone == 1; }));
  EXPECT_EQ(WaitForSingleObject(event, testsupport::kGenerousWaitMs), WAIT_OBJECT_0);
  for (int i = 0; i < 30; ++i) {
    Record r = Fetch(h_);
    ASSERT_EQ(r.code, 0x70000 + i);
    EXPECT_EQ(r.value, i);
    EXPECT_EQ(r.text, "record " + std::to_string(i));
  }
  EXPECT_EQ(Fetch(h_).code, kSessionEnded);
  EXPECT_EQ(Fetch(h_).code, -1);  // nothing waits, and the holder is still there
  EXPECT_EQ(gLive.load(), 1);     // the holder's reference keeps the ended session
  EXPECT_EQ(Stop(h_), 0u);
  EXPECT_EQ(gLive.load(), 0);
  EXPECT_EQ(Fetch(h_).code, -2);  // no session for this file any more
  CloseHandle(event);
}

TEST_F(SessionHolderTest, EachQueuedRecordSetsTheEventAndNoEventStillRuns) {
  gScript.posts = 1;
  gScript.waitForStop = true;
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_EQ(Start(h_, SESSION_SERVER, event), 0u);
  ASSERT_EQ(WaitForSingleObject(event, testsupport::kGenerousWaitMs), WAIT_OBJECT_0);
  EXPECT_EQ(Fetch(h_).code, 0x70000);
  // A second handle without an event polls.
  HANDLE other = Open();
  ASSERT_EQ(Start(other, SESSION_PROXYDETECT, nullptr), 0u);
  Record r{-1, 0, ""};
  ASSERT_TRUE(WaitFor([&] { return (r = Fetch(other)).code != -1; }));
  EXPECT_EQ(r.code, 0x70000);
  CloseHandle(other);
  CloseHandle(event);
}

TEST_F(SessionHolderTest, StopWhileTheSessionRunsEndsItAndItsThread) {
  gScript.waitForStop = true;
  ASSERT_EQ(Start(h_), 0u);
  EXPECT_EQ(gSessions->Count(), 1u);
  EXPECT_EQ(Stop(h_), 0u);
  EXPECT_EQ(gStops.load(), 1);
  EXPECT_EQ(gSessions->Count(), 0u);
  ASSERT_TRUE(WaitFor([] { return gLive == 0; }));  // the thread let go last
  EXPECT_EQ(Stop(h_), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(SessionHolderTest, StopReachesTheNewestSessionOfTheFile) {
  gScript.posts = 1;
  gScript.waitForStop = true;
  ASSERT_EQ(Start(h_), 0u);
  ASSERT_TRUE(WaitFor([&] { return gThreadsDone == 0 && Fetch(h_).code == 0x70000; }));
  gScript.posts = 2;
  ASSERT_EQ(Start(h_), 0u);
  ASSERT_EQ(Stop(h_), 0u);  // the newer one
  // What remains is the older session, whose record was fetched already.
  EXPECT_EQ(Fetch(h_).code, -1);
  EXPECT_EQ(gSessions->Count(), 1u);
}

TEST_F(SessionHolderTest, ClosingAHandleStopsEverySessionOfThatFileOnly) {
  gScript.waitForStop = true;
  HANDLE other = Open();
  ASSERT_EQ(Start(h_), 0u);
  ASSERT_EQ(Start(h_, SESSION_SERVER), 0u);
  ASSERT_EQ(Start(other), 0u);
  ASSERT_EQ(gSessions->Count(), 3u);
  CloseHandle(h_);
  h_ = INVALID_HANDLE_VALUE;
  EXPECT_EQ(gStops.load(), 2);
  EXPECT_EQ(gSessions->Count(), 1u);
  ASSERT_TRUE(WaitFor([] { return gLive == 1; }));
  EXPECT_EQ(Fetch(other).code, -1);  // the other file's session runs on
  CloseHandle(other);
  EXPECT_EQ(gSessions->Count(), 0u);
}

TEST_F(SessionHolderTest, RefusedStartsLeaveNothingListed) {
  gScript.refuseStart = true;
  EXPECT_EQ(Start(h_), static_cast<DWORD>(ERROR_NO_SYSTEM_RESOURCES));
  gScript.refuseStart = false;
  // The port name of an auto-configuration request becomes a key name.
  for (const char* name : {"..\\COM1", "COM", "COM1x", "LPT1", "COM12345"}) {
    auto b = StartRecord(SESSION_SERVER, nullptr);
    std::memcpy(b.data() + 162, name, std::strlen(name));
    EXPECT_EQ(Ioctl(h_, b), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << name;
  }
  EXPECT_EQ(gSessions->Count(), 0u);
  EXPECT_EQ(gLive.load(), 0);
  auto b = StartRecord(SESSION_SERVER, nullptr);
  std::memcpy(b.data() + 162, "COM12", 5);
  EXPECT_EQ(Ioctl(h_, b), 0u);
}

// A STOP, or the clean-up of the file, that comes while START is still in
// the session's start(): the session ends exactly once, whether its start
// then succeeds or fails, and START answers as its start() went.
TEST_F(SessionHolderTest, AStopDuringStartEndsTheSessionOnceWhateverTheStartGives) {
  struct Case {
    const char* what;
    bool byClose;
    bool refuse;
  } cases[] = {
      {"STOP, start fails", false, true},
      {"STOP, start succeeds", false, false},
      {"clean-up, start fails", true, true},
      {"clean-up, start succeeds", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gScript = Script{};
    gScript.holdStart = true;
    gScript.refuseStart = c.refuse;
    gScript.waitForStop = true;
    gStops = 0;
    {
      std::lock_guard<std::mutex> hold(gGate.lock);
      gGate.inside = gGate.open = false;
    }
    HANDLE h = Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::atomic<DWORD> started{0xFFFFFFFF};
    std::thread starter([&] { started = Start(h); });
    {
      std::unique_lock<std::mutex> hold(gGate.lock);
      ASSERT_TRUE(gGate.cv.wait_for(hold, std::chrono::milliseconds(testsupport::kGenerousWaitMs),
                                    [] { return gGate.inside; }));
    }
    if (c.byClose) {
      CloseHandle(h);
    } else {
      EXPECT_EQ(Stop(h), 0u);
    }
    EXPECT_EQ(gSessions->Count(), 0u);
    {
      std::lock_guard<std::mutex> hold(gGate.lock);
      gGate.open = true;
      gGate.cv.notify_all();
    }
    starter.join();
    EXPECT_EQ(started.load(), c.refuse ? static_cast<DWORD>(ERROR_NO_SYSTEM_RESOURCES) : 0u);
    EXPECT_TRUE(WaitFor([] { return gLive == 0; })) << gLive.load();
    EXPECT_EQ(gLive.load(), 0);
    EXPECT_EQ(gStops.load(), c.refuse ? 0 : 1);
    EXPECT_EQ(gSessions->Count(), 0u);
    if (!c.byClose) {
      EXPECT_EQ(Stop(h), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
      CloseHandle(h);
    }
  }
}

// One handle runs at most 4 sessions, each user 8 and users outside the
// administrators 56 in all; an administrator still starts sessions while
// they are full, up to 64. Every refusal is in the event log with its
// reason.
TEST_F(SessionHolderTest, SessionsAreCappedPerUserAndInAllWithRoomKeptForAdministrators) {
  namespace io = platform::io;
  gScript.waitForStop = true;
  io::ClearEventLogEntries();
  auto logged = [](const std::string& what) {
    for (const io::EventLogEntry& e : io::EventLogEntries())
      for (const std::string& text : e.strings)
        if (text.find(what) != std::string::npos) return true;
    return false;
  };
  std::vector<HANDLE> handles;
  auto openAs = [&](ULONG uid) {
    io::user::UseTransport(io::user::InProcessTransport(
        io::MakeLocalProcess(6000 + uid, "user-tool", uid, uid, {100}, 1)));
    HANDLE h = Open();
    io::user::UseInProcess();
    handles.push_back(h);
    return h;
  };
  const ULONG users = (kSessionsInAll - kSessionsKeptForAdministrators) / kSessionsPerUser;  // 7
  for (ULONG u = 0; u < users; ++u) {
    HANDLE first = openAs(1000 + u), second = openAs(1000 + u);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    for (ULONG i = 0; i < kSessionsPerHandle; ++i) ASSERT_EQ(Start(first), 0u) << "user " << u << " session " << i;
    if (u == 0) {
      EXPECT_EQ(Start(first), static_cast<DWORD>(ERROR_NOT_ENOUGH_QUOTA));
      EXPECT_TRUE(logged("S-1-5-21-0-0-0-1000 runs 4 on one handle, the most per handle"));
    }
    for (ULONG i = kSessionsPerHandle; i < kSessionsPerUser; ++i)
      ASSERT_EQ(Start(second), 0u) << "user " << u << " session " << i;
    if (u == 0) {
      EXPECT_EQ(Start(openAs(1000)), static_cast<DWORD>(ERROR_NOT_ENOUGH_QUOTA));
      EXPECT_TRUE(logged("S-1-5-21-0-0-0-1000 runs 8, the most one user may"));
    }
  }
  // A user with none running finds the places of users taken.
  HANDLE late = openAs(2000);
  EXPECT_EQ(Start(late), static_cast<DWORD>(ERROR_NO_SYSTEM_RESOURCES));
  EXPECT_TRUE(logged("S-1-5-21-0-0-0-2000: 56 run, the most for non-administrators"));
  // The administrators' places: root, then a member of the administrator group.
  HANDLE rootsSecond = Open();
  handles.push_back(rootsSecond);
  for (ULONG i = 0; i < kSessionsPerUser; ++i)
    ASSERT_EQ(Start(i < kSessionsPerHandle ? h_ : rootsSecond), 0u) << i;
  handles.push_back(Open());
  EXPECT_EQ(Start(handles.back()), static_cast<DWORD>(ERROR_NOT_ENOUGH_QUOTA));
  io::SetAdministratorGroup(4242);
  io::user::UseTransport(io::user::InProcessTransport(io::MakeLocalProcess(6999, "admin-tool", 1999, 1999, {4242}, 1)));
  io::ClearAdministratorGroup();
  HANDLE admin = Open();
  io::user::UseInProcess();
  handles.push_back(admin);
  EXPECT_EQ(Start(admin), static_cast<DWORD>(ERROR_NO_SYSTEM_RESOURCES));  // 64 run
  EXPECT_EQ(gSessions->Count(), kSessionsInAll);
  // A session that stops makes room again once it has ended.
  ASSERT_EQ(Stop(handles[0]), 0u);
  ASSERT_TRUE(WaitFor([] { return gSessions->Live() < kSessionsInAll; }));
  EXPECT_EQ(Start(admin), 0u);
  for (HANDLE h : handles) CloseHandle(h);
  EXPECT_EQ(gSessions->Count(), kSessionsPerHandle);  // root's first handle's
}

// A session that its tool stopped, or whose handle it closed, counts for its
// user until its thread has ended (having closed its connection): stopping
// sessions and starting others never runs more than the cap at once.
TEST_F(SessionHolderTest, AStoppedSessionHoldsItsUsersPlaceUntilItHasEnded) {
  namespace io = platform::io;
  gScript.waitForStop = true;
  gScript.holdEnd = true;
  gLetEnd = false;
  io::ClearEventLogEntries();
  HANDLE second = Open();
  for (ULONG i = 0; i < kSessionsPerUser; ++i) ASSERT_EQ(Start(i < kSessionsPerHandle ? h_ : second), 0u) << i;
  CloseHandle(second);
  for (ULONG i = 0; i < kSessionsPerHandle; ++i) ASSERT_EQ(Stop(h_), 0u);
  EXPECT_EQ(gSessions->Count(), 0u);
  EXPECT_EQ(gSessions->Live(), kSessionsPerUser);
  EXPECT_EQ(Start(h_), static_cast<DWORD>(ERROR_NOT_ENOUGH_QUOTA));
  bool logged = false;
  for (const io::EventLogEntry& e : io::EventLogEntries())
    for (const std::string& text : e.strings)
      logged = logged || text.find("runs 8, the most one user may (8 of them ending)") !=
                             std::string::npos;
  EXPECT_TRUE(logged);
  gLetEnd = true;
  ASSERT_TRUE(WaitFor([] { return gSessions->Live() == 0; }));
  EXPECT_EQ(Start(h_), 0u);
}

// A start record's password goes to the session and nowhere else: the
// buffer that comes back holds none.
TEST_F(SessionHolderTest, TheClearPasswordDoesNotComeBack) {
  gScript.waitForStop = true;
  for (auto [type, at] : {std::pair{SESSION_SERVER, 98}, {SESSION_PROXYDETECT, 280}, {SESSION_PROXYTEST, 556}}) {
    auto b = StartRecord(type, nullptr);
    std::memcpy(b.data() + at, "s3cret", 6);
    ASSERT_EQ(Ioctl(h_, b), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + at)), "") << type;
  }
}

// Remembered credentials are typed to a host of the caller's choice: only
// administrators may ask for them. Credentials of the request itself are
// anyone's.
TEST_F(SessionHolderTest, RememberedCredentialsAreForAdministratorsOnly) {
  namespace io = platform::io;
  gScript.waitForStop = true;
  io::user::UseTransport(io::user::InProcessTransport(io::MakeLocalProcess(5201, "user-tool", 1000, 1000, {100}, 1)));
  HANDLE user = Open();
  ASSERT_NE(user, INVALID_HANDLE_VALUE);
  for (ULONG mode : {0u, 1u, 2u, 3u}) {
    auto b = StartRecord(SESSION_SERVER, nullptr);
    Put32(b, 28, mode);
    EXPECT_EQ(Ioctl(user, b), mode == 1 || mode == 2 ? static_cast<DWORD>(ERROR_ACCESS_DENIED) : 0u) << mode;
  }
  EXPECT_EQ(gSessions->Count(), 2u);
  CloseHandle(user);
  io::user::UseInProcess();
  auto b = StartRecord(SESSION_SERVER, nullptr);
  Put32(b, 28, 2);
  EXPECT_EQ(Ioctl(h_, b), 0u);
}

}  // namespace
