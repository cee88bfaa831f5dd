// The control device through the user-mode API: length rules, trace readers
// and status clients mapped into the caller, port counts, credentials.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "control/control_device.h"
#include "control/control_requests.h"
#include "core/debug_trace.h"
#include "platform/io/errorlog.h"
#include "platform/io/manager.h"
#include "platform/io/mdl.h"
#include "platform/io/process.h"
#include "platform/io/transport.h"
#include "platform/io/user.h"
#include "platform/ke/event_object.h"
#include "platform/ke/ob.h"

namespace {

// Loads a driver made of three fake serial ports and a real control device, then talks to it
// through CreateFileA and DeviceIoControl as a program would. Entry builds the devices and the
// unload routine deletes them, so every test starts with a new set. The fixture opens one handle,
// h_, and its Ioctl sends one buffer that also receives the reply. Field offsets are written as
// plain numbers, which makes the tests check the byte layout as well as the results. Tests that
// need another caller switch the transport before opening a handle and switch back afterwards.
class FakePort : public KDevice, public SerialPortInfo {
 public:
  FakePort(LONG unit, bool enabled, bool open) : unit_(unit), enabled_(enabled), open_(open) {}
  LONG PortUnit() const override { return unit_; }
  bool PortEnabled() const override { return enabled_; }
  bool PortOpen() const override { return open_; }

 private:
  LONG unit_;
  bool enabled_, open_;
};

// Ports come first, at the index of their unit, and the control device last. PortCounts relies on
// this when it expects gDevices[1] for COM2, which is unit 1.
std::vector<KDevice*> gDevices;

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  KitInstallDispatch(driver);
  // The control device is the last element of gDevices, so the loop deletes it too and the global
  // pointer has to be cleared. Emptying the vector lets the next Entry start again at index 0.
  driver->DriverUnload = [](PDRIVER_OBJECT) {
    for (KDevice* d : gDevices) delete d;
    gDevices.clear();
    controlDevice = nullptr;
  };
  // Fresh tables in place of the global objects' own.
  delete portActivityTable;
  delete connectionInfoTable;
  // TearDown deletes both tables and sets the pointers to null, so after it has run the deletes
  // above have nothing to do.
  portActivityTable = new PortActivityTable;
  connectionInfoTable = new ConnectionInfoTable;
  // Unit 0 is enabled and open, unit 1 enabled but closed, unit 2 neither. That gives the two
  // enabled ports and the one open port that PortCounts expects.
  for (auto [unit, enabled, open] : {std::tuple{0, true, true}, std::tuple{1, true, false}, std::tuple{2, false, false}}) {
    auto* p = new FakePort(unit, enabled, open);
    WCHAR name[16] = u"FakePort0";
    // Index 8 is the final digit of the name, so each port gets a name of its own. This works for
    // units 0 to 9 only.
    name[8] = static_cast<WCHAR>(u'0' + unit);
    p->CreateDevice(driver, name, nullptr, FILE_DEVICE_SERIAL_PORT, 0, false);
    gDevices.push_back(p);
  }
  controlDevice = new ControlDevice(driver, 0);
  gDevices.push_back(controlDevice);
  return controlDevice->ConstructionStatus();
}

class ControlDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::io::user::UseInProcess();
    ASSERT_EQ(platform::io::LoadDriver(&Entry, u"CtlTest", u"\\Registry\\Machine\\System\\CtlTest", &driver_),
              STATUS_SUCCESS);
    h_ = CreateFileA("\\\\.\\CSSerialProxy", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h_, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    // Tests that close h_ themselves set it to INVALID_HANDLE_VALUE, which keeps this line from
    // closing it twice.
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    EXPECT_TRUE(platform::io::UnloadDriver(driver_).empty());
    // The tables go after the unload, because the devices deleted there should not outlive them.
    delete portActivityTable;
    delete connectionInfoTable;
    portActivityTable = nullptr;
    connectionInfoTable = nullptr;
    // Runs after every test, so a trace or status block left mapped fails the test that left it.
    EXPECT_EQ(platform::io::OutstandingUserMappings(), 0u);
  }
  // Sends the request; returns the Win32 error (0 on success).
  DWORD Ioctl(ULONG code, std::vector<UCHAR>& buffer, DWORD* got = nullptr) {
    DWORD n = 0;
    // Input and output share the buffer, so a reply can overwrite the request. A caller that sends
    // the buffer again has to fill in its fields again.
    BOOL ok = DeviceIoControl(h_, code, buffer.data(), static_cast<DWORD>(buffer.size()), buffer.data(),
                              static_cast<DWORD>(buffer.size()), &n, nullptr);
    if (got) *got = n;
    return ok ? 0 : GetLastError();
  }
  PDRIVER_OBJECT driver_ = nullptr;
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

// Copies bytes so that unaligned offsets work, and checks no bounds: the buffer must hold at least
// at + 4 bytes.
void Put32(std::vector<UCHAR>& b, size_t at, ULONG v) { std::memcpy(b.data() + at, &v, 4); }
// Takes a plain pointer because it reads both request vectors and the mapped trace block.
ULONG Get32(const void* p, size_t at) {
  ULONG v;
  std::memcpy(&v, static_cast<const UCHAR*>(p) + at, 4);
  return v;
}
ULONG64 Get64(const std::vector<UCHAR>& b, size_t at) {
  ULONG64 v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}

// Lengths 67 and 69, one either side of the 68 accepted for type 16, give ERROR_INVALID_PARAMETER,
// while 15 gives ERROR_INSUFFICIENT_BUFFER. A length that is right for one type does not help
// another: type 3 at 68 bytes is refused.
TEST_F(ControlDeviceTest, LengthRules) {
  struct Case {
    ULONG code;
    size_t length;
    ULONG offset8;  // type or op at offset 8 (configure) / op at 4 (others)
    ULONG offset4;
    DWORD error;
  } cases[] = {
      {CTLIOCTL_CONFIGURE, 68, 16, 0, 0},
      {CTLIOCTL_CONFIGURE, 67, 16, 0, ERROR_INVALID_PARAMETER},
      {CTLIOCTL_CONFIGURE, 69, 16, 0, ERROR_INVALID_PARAMETER},
      {CTLIOCTL_CONFIGURE, 15, 16, 0, ERROR_INSUFFICIENT_BUFFER},
      {CTLIOCTL_CONFIGURE, 68, 3, 0, ERROR_INVALID_PARAMETER},
      {CTLIOCTL_AUTOCONFIG, 216, 1, AUTOCONFIG_START, ERROR_INVALID_PARAMETER},
      {CTLIOCTL_AUTOCONFIG, 232, 0, AUTOCONFIG_GETNOTIFICATION, ERROR_INVALID_PARAMETER},
      {CTLIOCTL_AUTOCONFIG, 23, 0, AUTOCONFIG_STOP, ERROR_INSUFFICIENT_BUFFER},
      {CTLIOCTL_TLSSETTINGS, 11, 0, 0, ERROR_GEN_FAILURE},
      {CTLIOCTL_TLSSETTINGS, 528, 0, 4, ERROR_INVALID_PARAMETER},
      {CTLIOCTL_PORTCOUNTS, 15, 0, 0, ERROR_INSUFFICIENT_BUFFER},
      {CtlCode(0x8FF), 16, 0, 0, ERROR_INVALID_FUNCTION},
  };
  for (const auto& c : cases) {
    std::vector<UCHAR> b(c.length, 0);
    // Fields are written only where they fit. The 11-byte TLS request gets its value at offset 4
    // but has no room for the one at offset 8.
    if (c.length >= 12) Put32(b, 8, c.offset8);
    if (c.length >= 8) Put32(b, 4, c.offset4);
    EXPECT_EQ(Ioctl(c.code, b), c.error) << std::hex << c.code << " length " << std::dec << c.length;
  }
}

TEST_F(ControlDeviceTest, PortCounts) {
  // The 0xEE fill proves that the device writes all four values; the zero expected at offset 4
  // could otherwise be left over from the request.
  std::vector<UCHAR> b(16, 0xEE);
  DWORD got = 0;
  ASSERT_EQ(Ioctl(CTLIOCTL_PORTCOUNTS, b, &got), 0u);
  EXPECT_EQ(got, 16u);
  EXPECT_EQ(Get32(b.data(), 0), 1u);
  EXPECT_EQ(Get32(b.data(), 4), 0u);
  // Units 0 and 1 are enabled, and only unit 0 is open.
  EXPECT_EQ(Get32(b.data(), 8), 2u);
  EXPECT_EQ(Get32(b.data(), 12), 1u);
  // Port names count from one and units from zero, so COM2 is unit 1. COM9 would be unit 8, which
  // Entry does not create.
  EXPECT_EQ(controlDevice->FindSerialDeviceByName("COM2"), gDevices[1]);
  EXPECT_EQ(controlDevice->FindSerialDeviceByName("COM9"), nullptr);
  // The same shift by one turns COM4096 into 4095. COM0 has no unit below it and a bare COM has no
  // number, so both give -1.
  EXPECT_EQ(UnitFromPortName("COM4096"), 4095);
  EXPECT_EQ(UnitFromPortName("COM0"), -1);
  EXPECT_EQ(UnitFromPortName("COM"), -1);
}

TEST_F(ControlDeviceTest, TraceReaderMappedIntoTheCallerUntilCleanUp) {
  std::vector<UCHAR> b(12, 0);
  Put32(b, 0, 4096);
  ASSERT_EQ(Ioctl(CTLIOCTL_TRACEOPEN, b), 0u);
  // The request carries the wanted size at offset 0 and gets back an address at offset 4. The
  // mapping is in this very process, so the test can read through the address directly.
  auto* buffer = reinterpret_cast<const UCHAR*>(static_cast<ULONG_PTR>(Get64(b, 4)));
  ASSERT_NE(buffer, nullptr);
  debugTrace->Write(TRACE_TEXT, "COM1", 0, "Server connection negotiated");
  // With 4096 bytes asked for, the first record starts at 4144 with its type, and its text follows
  // 32 bytes later, at 4176. Moving a field in the mapped block breaks these checks.
  EXPECT_EQ(Get32(buffer, 4140), 4096u);
  EXPECT_EQ(Get32(buffer, 4144), TRACE_TEXT);
  EXPECT_EQ(std::memcmp(buffer + 4144 + 32, "Server connection negotiated", 28), 0);

  // The filter text starts at offset 4, and the zeros after COM2 end it.
  std::vector<UCHAR> filter(65540, 0);
  std::memcpy(filter.data() + 4, "COM2", 4);
  ASSERT_EQ(Ioctl(CTLIOCTL_TRACEFILTER, filter), 0u);
  EXPECT_EQ(Get32(buffer, 12), 1u);
  std::vector<UCHAR> reset(4, 0);
  ASSERT_EQ(Ioctl(CTLIOCTL_TRACERESET, reset), 0u);
  EXPECT_EQ(Get32(buffer, 4), 0u);

  // The one mapping has to survive the filter and the reset, and go only with the handle.
  EXPECT_EQ(platform::io::OutstandingUserMappings(), 1u);
  CloseHandle(h_);
  h_ = INVALID_HANDLE_VALUE;
  EXPECT_EQ(platform::io::OutstandingUserMappings(), 0u);
  EXPECT_EQ(debugTrace->ReaderCount(), 0);
}

TEST_F(ControlDeviceTest, StatusClientOpenReturnsBothAddresses) {
  HANDLE event;
  ASSERT_EQ(ZwCreateEvent(&event, EVENT_MODIFY_STATE, nullptr, NotificationEvent, FALSE), STATUS_SUCCESS);
  std::vector<UCHAR> b(24, 0);
  // The event handle travels as 8 bytes at offset 0, and the two addresses come back at offsets 8
  // and 16.
  std::memcpy(b.data(), &event, 8);
  ASSERT_EQ(Ioctl(CTLIOCTL_CONNINFOOPEN, b), 0u);
  EXPECT_NE(Get64(b, 8), 0u);
  EXPECT_NE(Get64(b, 16), 0u);
  std::vector<UCHAR> bad(24, 0);
  // A value that no event was opened under: the request has to fail instead of creating a client
  // without an event.
  ULONG64 junk = 0x12345;
  std::memcpy(bad.data(), &junk, 8);
  EXPECT_EQ(Ioctl(CTLIOCTL_ACTIVITYOPEN, bad), 1450u);
  ZwClose(event);
}

// Whether the event log holds a line with `what`.
bool Logged(const std::string& what) {
  // Searches everything logged since the last clear, so a test clears the log first. Each string
  // is searched by itself, and text split over two strings is not found.
  for (const platform::io::EventLogEntry& e : platform::io::EventLogEntries())
    for (const std::string& text : e.strings)
      if (text.find(what) != std::string::npos) return true;
  return false;
}

// A handle reads one trace: a second open on it is refused and logged, and
// the handle's close leaves no reader and no mapping behind, so that a later
// handle that gets the same file object finds nothing of the first.
TEST_F(ControlDeviceTest, ASecondTraceOnAHandleIsRefusedAndTheCloseLeavesNothing) {
  platform::io::ClearEventLogEntries();
  std::vector<UCHAR> b(12, 0);
  Put32(b, 0, 4096);
  ASSERT_EQ(Ioctl(CTLIOCTL_TRACEOPEN, b), 0u);
  // The first open used this buffer for its reply, so the size is set again to make the second
  // request a valid one that only the limit can refuse.
  Put32(b, 0, 4096);
  EXPECT_EQ(Ioctl(CTLIOCTL_TRACEOPEN, b), static_cast<DWORD>(ERROR_NOT_ENOUGH_QUOTA));
  EXPECT_TRUE(Logged("trace reader refused: ")) << "no log line";
  EXPECT_TRUE(Logged(" holds 1 on one handle, the most per handle"));
  // The refusal must leave the first reader in place.
  EXPECT_EQ(debugTrace->ReaderCount(), 1);
  CloseHandle(h_);
  h_ = INVALID_HANDLE_VALUE;
  EXPECT_EQ(platform::io::OutstandingUserMappings(), 0u);
  EXPECT_EQ(debugTrace->ReaderCount(), 0);
  EXPECT_EQ(controlDevice->TraceReaders().Count(), 0u);
  for (int i = 0; i < 4; ++i) {  // opens and closes that may reuse the file object
    HANDLE h = CreateFileA("\\\\.\\CSSerialProxy", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
  }
}

// The trace list itself keeps one reader per file object and removes every
// reader of a file, whoever asks.
TEST_F(ControlDeviceTest, TheTraceListKeepsOneReaderPerFileAndRemovesThemAll) {
  ClientList& list = controlDevice->TraceReaders();
  // Only the addresses of these two matter: they act as file objects that no handle stands behind,
  // so the test has to remove the readers itself.
  int file = 0, other = 0;
  ASSERT_NE(list.AddTraceReader(4096, &file), nullptr);
  EXPECT_EQ(list.AddTraceReader(4096, &file), nullptr);
  ASSERT_NE(list.AddTraceReader(4096, &other), nullptr);
  EXPECT_EQ(list.Count(), 2u);
  // The count goes from 2 to 1 here and to 0 after the other file. Removing that file a second
  // time returns false, as nothing is left under it.
  EXPECT_TRUE(list.RemoveByFile(&file));
  EXPECT_EQ(list.Count(), 1u);
  EXPECT_EQ(debugTrace->ReaderCount(), 1);
  EXPECT_TRUE(list.RemoveByFile(&other));
  EXPECT_FALSE(list.RemoveByFile(&other));
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_EQ(platform::io::OutstandingUserMappings(), 0u);
}

// Status clients: 16 on one handle and 64 for one user, whatever handles
// they are spread over; each refusal is STATUS_QUOTA_EXCEEDED with a line
// in the event log; a handle's close gives its places back, and another
// user is served meanwhile.
TEST_F(ControlDeviceTest, StatusClientsAreCappedPerHandleAndPerUser) {
  namespace io = platform::io;
  io::ClearEventLogEntries();
  auto openAs = [](const io::ProcessRef& caller) {
    // The transport current at the open decides who the caller is. Later requests on the handle
    // are sent with the in-process transport selected, yet the test expects them to count against
    // the user who opened it.
    io::user::UseTransport(io::user::InProcessTransport(caller));
    HANDLE h = CreateFileA("\\\\.\\CSSerialProxy", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    io::user::UseInProcess();
    return h;
  };
  auto statusOpen = [](HANDLE h, HANDLE event, ULONG code) {
    std::vector<UCHAR> b(24, 0);
    std::memcpy(b.data(), &event, 8);
    DWORD n = 0;
    return DeviceIoControl(h, code, b.data(), 24, b.data(), 24, &n, nullptr) ? 0u : GetLastError();
  };
  auto user = io::MakeLocalProcess(5201, "user-tool", 1000, 1000, {}, 1);
  io::user::UseTransport(io::user::InProcessTransport(user));
  // Created while the user's transport is current, so that the handle in the requests is one of
  // that caller's own.
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  io::user::UseInProcess();
  ASSERT_NE(event, nullptr);
  std::vector<HANDLE> handles;
  // 64 / 16 makes four handles, and filling each one brings the user exactly to the limit.
  for (ULONG i = 0; i < kStatusClientLimits.perUser / kStatusClientLimits.perHandle; ++i) {
    HANDLE h = openAs(user);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    handles.push_back(h);
    // Even n opens an activity client and odd n a connection client, eight of each, which shows
    // that both kinds share one limit. The seventeenth open is then refused.
    for (ULONG n = 0; n < kStatusClientLimits.perHandle; ++n)
      ASSERT_EQ(statusOpen(h, event, n % 2 ? CTLIOCTL_CONNINFOOPEN : CTLIOCTL_ACTIVITYOPEN), 0u) << i << " " << n;
    EXPECT_EQ(statusOpen(h, event, CTLIOCTL_ACTIVITYOPEN), static_cast<DWORD>(ERROR_NOT_ENOUGH_QUOTA)) << i;
  }
  EXPECT_TRUE(Logged("status client refused: S-1-5-21-0-0-0-1000 holds 16 on one handle, the most per handle"));
  // This handle holds no client yet, so only the limit per user can refuse it.
  HANDLE fresh = openAs(user);
  ASSERT_NE(fresh, INVALID_HANDLE_VALUE);
  handles.push_back(fresh);
  EXPECT_EQ(statusOpen(fresh, event, CTLIOCTL_CONNINFOOPEN), static_cast<DWORD>(ERROR_NOT_ENOUGH_QUOTA));
  EXPECT_TRUE(Logged("status client refused: S-1-5-21-0-0-0-1000 holds 64, the most one user may"));
  EXPECT_EQ(controlDevice->StatusClientQuota().HeldBy("S-1-5-21-0-0-0-1000"), kStatusClientLimits.perUser);
  // Root, with a handle of its own.
  HANDLE rootEvent;
  ASSERT_EQ(ZwCreateEvent(&rootEvent, EVENT_MODIFY_STATE, nullptr, NotificationEvent, FALSE), STATUS_SUCCESS);
  EXPECT_EQ(statusOpen(h_, rootEvent, CTLIOCTL_ACTIVITYOPEN), 0u);
  // A closed handle's places go back to its user.
  CloseHandle(handles[0]);
  // 64 - 16 leaves 48, so the handle refused above is served now.
  EXPECT_EQ(controlDevice->StatusClientQuota().HeldBy("S-1-5-21-0-0-0-1000"),
            kStatusClientLimits.perUser - kStatusClientLimits.perHandle);
  EXPECT_EQ(statusOpen(fresh, event, CTLIOCTL_CONNINFOOPEN), 0u);
  // Starts at 1 because handles[0] is closed already; the fresh handle is the last element and is
  // closed here too.
  for (size_t i = 1; i < handles.size(); ++i) CloseHandle(handles[i]);
  EXPECT_EQ(controlDevice->StatusClientQuota().HeldBy("S-1-5-21-0-0-0-1000"), 0u);
  EXPECT_EQ(controlDevice->HandleQuota().HeldBy("S-1-5-21-0-0-0-1000"), 0u);
  CloseHandle(event);
  ZwClose(rootEvent);
}

TEST_F(ControlDeviceTest, StoredCredentialsSetAndQueried) {
  // The name field starts at 20 and the password field at 84, 64 bytes each, which ends the
  // request at 148. The value at offset 12 chooses the action: 0 stores, 1 queries, and 7 is
  // refused.
  std::vector<UCHAR> set(148, 0);
  Put32(set, 8, CONFIGURE_CREDENTIALS);
  Put32(set, 12, 0);
  set[16] = 1;
  std::memcpy(set.data() + 20, "alice", 5);
  std::memcpy(set.data() + 84, "secret", 6);
  ASSERT_EQ(Ioctl(CTLIOCTL_CONFIGURE, set), 0u);
  // A new zeroed buffer, so the 1 read at offset 16 must come from the device and not from the
  // request that stored it.
  std::vector<UCHAR> query(148, 0);
  Put32(query, 8, CONFIGURE_CREDENTIALS);
  Put32(query, 12, 1);
  ASSERT_EQ(Ioctl(CTLIOCTL_CONFIGURE, query), 0u);
  EXPECT_EQ(Get32(query.data(), 16), 1u);
  Put32(query, 12, 7);
  EXPECT_EQ(Ioctl(CTLIOCTL_CONFIGURE, query), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// A caller outside the host's administrators may read the port counts and
// open status blocks, and nothing that changes the configuration or shows
// what the ports carry.
TEST_F(ControlDeviceTest, AnOrdinaryUserIsRefusedWhatOnlyAdministratorsMayDo) {
  namespace io = platform::io;
  // Takes the length the type requires, so that a refusal cannot come from the length check.
  auto Configure = [](ULONG type, ULONG subtype) {
    std::vector<UCHAR> b(ConfigureLength(type), 0);
    Put32(b, 8, type);
    Put32(b, 12, subtype);
    return b;
  };
  auto Sized = [](size_t length, ULONG at4) {
    std::vector<UCHAR> b(length, 0);
    Put32(b, 4, at4);
    return b;
  };
  struct Case {
    const char* what;
    ULONG code;
    std::vector<UCHAR> buffer;
    DWORD ordinary;  // what a user outside the administrators gets
  };
  std::vector<Case> cases;
  cases.push_back({"port list", CTLIOCTL_CONFIGURE, Configure(CONFIGURE_PORTLIST, 0), ERROR_ACCESS_DENIED});
  cases.push_back({"set credentials", CTLIOCTL_CONFIGURE, Configure(CONFIGURE_CREDENTIALS, 0), ERROR_ACCESS_DENIED});
  cases.push_back({"other configuration", CTLIOCTL_CONFIGURE, Configure(16, 0), ERROR_ACCESS_DENIED});
  cases.push_back({"trace reader", CTLIOCTL_TRACEOPEN, Sized(12, 0), ERROR_ACCESS_DENIED});
  cases.push_back({"credential prompter", CTLIOCTL_CREDENTIALPROMPT, Sized(16, 0), ERROR_ACCESS_DENIED});
  cases.push_back({"credential flags", CTLIOCTL_CONFIGURE, Configure(CONFIGURE_CREDENTIALS, 1), 0});
  cases.push_back({"port counts", CTLIOCTL_PORTCOUNTS, Sized(16, 0), 0});
  // Index 3 is the trace reader, whose size belongs at offset 0, where Sized writes nothing. Keep
  // the index in step when cases are added or moved.
  Put32(cases[3].buffer, 0, 4096);

  auto Run = [&](const io::ProcessRef& caller, bool administrator) {
    io::user::UseTransport(io::user::InProcessTransport(caller));
    HANDLE h = CreateFileA("\\\\.\\CSSerialProxy", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Each case is copied because the reply overwrites the buffer, and the same cases are sent
    // again for the next caller.
    for (Case c : cases) {
      DWORD n = 0;
      BOOL ok = DeviceIoControl(h, c.code, c.buffer.data(), static_cast<DWORD>(c.buffer.size()), c.buffer.data(),
                                static_cast<DWORD>(c.buffer.size()), &n, nullptr);
      DWORD error = ok ? 0 : GetLastError();
      // An administrator's request may still fail for other reasons, such as its contents, so only
      // the access error is ruled out.
      if (administrator)
        EXPECT_NE(error, static_cast<DWORD>(ERROR_ACCESS_DENIED)) << c.what;
      else
        EXPECT_EQ(error, c.ordinary) << c.what;
    }
    // Status blocks: the caller's own event, both kinds.
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    for (ULONG code : {CTLIOCTL_ACTIVITYOPEN, CTLIOCTL_CONNINFOOPEN}) {
      std::vector<UCHAR> b(24, 0);
      std::memcpy(b.data(), &event, 8);
      DWORD n = 0;
      EXPECT_TRUE(DeviceIoControl(h, code, b.data(), 24, b.data(), 24, &n, nullptr)) << std::hex << code;
      EXPECT_NE(Get64(b, 8), 0u);
    }
    CloseHandle(h);
    CloseHandle(event);
  };

  Run(io::MakeLocalProcess(5101, "user-tool", 1000, 1000, {20, 100}, 1), false);
  // The group is set only while the member's process is made and cleared before Run, so the test
  // expects administrator standing to be settled when the process is made.
  io::SetAdministratorGroup(4242);
  auto member = io::MakeLocalProcess(5102, "admin-tool", 1001, 1001, {4242}, 1);
  io::ClearAdministratorGroup();
  Run(member, true);
  Run(io::MakeLocalProcess(5103, "root-tool", 0, 0, {}, 1), true);
  io::user::UseInProcess();
}

}  // namespace
