// The I/O manager through the in-process transport, against the test device:
// buffered length rules, pending and cancelled requests, the ends of a file
// object, work items, error-log entries and mappings into the caller.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/io/errorlog.h"
#include "platform/io/manager.h"
#include "tests/support/wait.h"
#include "platform/io/mdl.h"
#include "platform/io/sysinfo.h"
#include "platform/io/transport.h"
#include "platform/io/user.h"
#include "platform/ke/pool.h"
#include "tests/platform/io/test_device.h"

namespace {

using namespace iotest;

// Sends Win32-style file calls through the in-process transport to a test driver, and checks what
// the I/O manager hands back to the caller. The fixture loads the driver before a test and unloads
// it afterwards, then checks that file objects, requests, mappings, pool blocks and devices are
// gone, so a test must close its handles itself. Requests that pend are finished by a write, a
// cancel or the closing of their handle. Some tests install another transport to act as a
// different process. The user-event and status-map tests need no driver and call the platform
// directly.
class IoTest : public ::testing::Test {
 protected:
  // The in-process transport is selected anew for each test, because some tests leave a transport
  // for another process installed.
  void SetUp() override {
    platform::io::user::UseInProcess();
    ASSERT_EQ(platform::io::LoadDriver(&TestDriverEntry, u"IoTest", u"\\Registry\\Machine\\System\\IoTest", &driver_),
              STATUS_SUCCESS);
  }
  // Unloading comes first, so the counts below show what remains after the driver is gone. A
  // handle or request left behind by a test body fails here and not in the test's own checks.
  void TearDown() override {
    EXPECT_TRUE(platform::io::UnloadDriver(driver_).empty());
    EXPECT_EQ(platform::io::OpenFileObjects(), 0u);
    EXPECT_EQ(platform::io::PendingRequests(), 0u);
    EXPECT_EQ(platform::io::OutstandingUserMappings(), 0u);
    EXPECT_EQ(platform::pool::OutstandingAllocations(PoolTag("IoTd")), 0u);
    // A work item holds its device until its routine has returned.
    EXPECT_TRUE(testsupport::WaitFor([] { return platform::io::LiveDevices() == 0; }));
    EXPECT_EQ(platform::io::LiveDevices(), 0u);
  }
  // With no flags the handle is synchronous and calls block until the request is done. Tests that
  // want to see a request pending pass FILE_FLAG_OVERLAPPED.
  static HANDLE Open(DWORD flags = 0) {
    return CreateFileA("\\\\.\\IoTest", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
  }
  PDRIVER_OBJECT driver_ = nullptr;
};

TEST_F(IoTest, NamesResolveThroughLinksAndUnknownNamesFail) {
  HANDLE h = Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CloseHandle(h));
  // The device's own name works without the link, and the different case shows that the lookup
  // ignores case.
  HANDLE direct = CreateFileA("\\Device\\IOTEST", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(direct, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CloseHandle(direct));
  EXPECT_EQ(CreateFileA("\\\\.\\NoSuchDevice", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  bool sawLink = false;
  for (auto& n : platform::io::ListNames())
    if (n.name == "\\??\\IoTest" && n.target == "\\Device\\IoTest") sawLink = true;
  EXPECT_TRUE(sawLink);
  // This handle was closed above, so a second close must be refused.
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Buffered device control: one system buffer; output copied back only on
// success or STATUS_BUFFER_OVERFLOW, never more than the caller's room.
TEST_F(IoTest, BufferedDeviceControlLengthRules) {
  HANDLE h = Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Each row gives the lengths passed in and the result expected. The reported byte count and the
  // bytes really copied are separate matters: the failing row reports 8 but copies none, and the
  // overstated row reports 108 although the caller has room for 8.
  struct Case {
    const char* what;
    ULONG code;
    DWORD in, out;
    BOOL ok;
    DWORD error;
    DWORD bytes;
    UCHAR expectFill;  // what the output holds after the call (0x55 = untouched)
  } cases[] = {
      {"echo fits", IOCTL_ECHO, 8, 16, 1, 0, 8, 0x11},
      {"echo exact", IOCTL_ECHO, 8, 8, 1, 0, 8, 0x11},
      {"echo short output", IOCTL_ECHO, 8, 4, 0, ERROR_MORE_DATA, 4, 0x11},
      {"echo no output", IOCTL_ECHO, 0, 0, 1, 0, 0, 0x55},
      {"failure with data", IOCTL_FAIL_WITH_DATA, 0, 8, 0, ERROR_INVALID_PARAMETER, 8, 0x55},
      {"overstated information", IOCTL_OVERSTATE, 0, 8, 1, 0, 108, 0xAB},
      {"unknown code", Code(0x9FF), 4, 4, 0, ERROR_INVALID_FUNCTION, 0, 0x55},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UCHAR in[16];
    std::memset(in, 0x11, sizeof in);
    UCHAR out[32];
    std::memset(out, 0x55, sizeof out);
    // A value no row expects, so the check on bytes also proves that the call wrote the count,
    // even when it is 0.
    DWORD bytes = 12345;
    SetLastError(0);
    BOOL ok = DeviceIoControl(h, c.code, in, c.in, out, c.out, &bytes, nullptr);
    EXPECT_EQ(ok, c.ok);
    // The last error is compared only after a failure; the 0 in the successful rows is a filler.
    if (!ok) {
      EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_EQ(bytes, c.bytes);
    // Limits the check to the caller's room. For the overstated row this is min(108, 8) = 8, which
    // keeps the loop inside the 32-byte array.
    const DWORD touched = std::min<DWORD>(c.bytes, c.out);
    for (DWORD i = 0; i < touched; ++i) ASSERT_EQ(out[i], c.expectFill) << i;
    // When no output is expected the whole array must still hold 0x55, whatever count was
    // reported. Otherwise the check starts just past the copied bytes, for example at 4 for the
    // short echo, and catches writes beyond the room given.
    for (DWORD i = (c.expectFill == 0x55 ? 0 : touched); i < sizeof out; ++i) ASSERT_EQ(out[i], 0x55) << i;
  }
  EXPECT_TRUE(CloseHandle(h));
}

TEST_F(IoTest, ReadPendsUntilWriteCompletesIt) {
  HANDLE h = Open(FILE_FLAG_OVERLAPPED);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  char buf[16] = {};
  OVERLAPPED ov{};
  DWORD got = 0;
  EXPECT_FALSE(ReadFile(h, buf, sizeof buf, &got, &ov));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  // A wait that times out after 20 ms must leave the request alone: it is still counted as pending
  // below and completes later into the same OVERLAPPED.
  EXPECT_FALSE(GetOverlappedResultEx(h, &ov, &got, 20, 0));
  EXPECT_EQ(GetLastError(), WAIT_TIMEOUT);
  EXPECT_EQ(platform::io::PendingRequests(), 1u);

  OVERLAPPED wov{};
  DWORD wrote = 0;
  // The write itself finishes inside the call, and its five bytes are what complete the waiting
  // read.
  EXPECT_TRUE(WriteFile(h, "hello", 5, &wrote, &wov));
  EXPECT_EQ(wrote, 5u);
  ASSERT_TRUE(GetOverlappedResultEx(h, &ov, &got, 5000, 0));
  EXPECT_EQ(got, 5u);
  EXPECT_EQ(std::string(buf, got), "hello");
  EXPECT_EQ(ov.Internal, static_cast<ULONG_PTR>(STATUS_SUCCESS));
  EXPECT_TRUE(CloseHandle(h));
}

// Requests with a completion routine: the routine runs once per request,
// whether the request completes inside the call (a write) or later on the
// thread that completes it (a read that a write satisfies, one that a
// cancel ends), with the bytes and the Win32 error.
TEST_F(IoTest, CompletionRoutinesRunOnceWithTheResult) {
  HANDLE h = Open(FILE_FLAG_OVERLAPPED);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  struct Seen {
    std::atomic<int> calls{0};
    std::atomic<DWORD> error{0xFFFF}, bytes{0xFFFF};
  };
  // Static because the lambdas capture nothing: the completion routine must convert to a plain
  // function pointer, and the wait conditions read the array directly.
  static Seen seen[3];
  auto routine = [](DWORD error, DWORD bytes, LPOVERLAPPED ov) {
    // The routine finds its record through hEvent, which ReadFileEx and WriteFileEx leave free for
    // the caller's use.
    auto* s = static_cast<Seen*>(ov->hEvent);
    s->error = error;
    s->bytes = bytes;
    // Counted last, after the error and the bytes are stored, so a thread that sees the call
    // counted also sees its results.
    s->calls.fetch_add(1);
  };
  // The static records outlive one run of the test, so the counts are reset in case it is repeated
  // in the same process.
  for (Seen& s : seen) s.calls = 0;
  OVERLAPPED ov[3]{};
  for (int i = 0; i < 3; ++i) ov[i].hEvent = &seen[i];
  char buf[16] = {};
  ASSERT_TRUE(ReadFileEx(h, buf, sizeof buf, &ov[0], routine));
  // No write has come yet, so the read must still be pending and its routine not yet run.
  EXPECT_EQ(seen[0].calls.load(), 0);
  ASSERT_TRUE(WriteFileEx(h, "hello", 5, &ov[1], routine));
  ASSERT_TRUE(testsupport::WaitFor([] { return seen[0].calls.load() == 1 && seen[1].calls.load() == 1; }));
  EXPECT_EQ(seen[0].error.load(), ERROR_SUCCESS);
  EXPECT_EQ(seen[0].bytes.load(), 5u);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(seen[1].bytes.load(), 5u);

  ASSERT_TRUE(ReadFileEx(h, buf, sizeof buf, &ov[2], routine));
  // No write follows the third read, so the cancel is what ends it, with zero bytes and the
  // aborted error.
  EXPECT_TRUE(CancelIo(h));
  ASSERT_TRUE(testsupport::WaitFor([] { return seen[2].calls.load() == 1; }));
  EXPECT_EQ(seen[2].error.load(), ERROR_OPERATION_ABORTED);
  EXPECT_EQ(seen[2].bytes.load(), 0u);
  EXPECT_EQ(ov[2].Internal, static_cast<ULONG_PTR>(static_cast<ULONG>(STATUS_CANCELLED)));
  EXPECT_TRUE(CloseHandle(h));
  // Checked again after the close, which must not run a routine a second time for a request
  // already finished.
  for (Seen& s : seen) EXPECT_EQ(s.calls.load(), 1);

  // Not on a handle opened without FILE_FLAG_OVERLAPPED.
  HANDLE plain = Open();
  EXPECT_FALSE(ReadFileEx(plain, buf, sizeof buf, &ov[0], routine));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(plain);
}

// Request blocks are reused once out of quarantine: many rounds of a read
// that a write completes and of a failing control, each keeping its rules
// (nothing of an earlier request's buffers or routine carried over).
TEST_F(IoTest, ReusedRequestsKeepTheirRules) {
  HANDLE h = Open(FILE_FLAG_OVERLAPPED);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  for (int i = 0; i < 1500; ++i) {
    char buf[16] = {};
    OVERLAPPED rov{};
    DWORD got = 0;
    ASSERT_FALSE(ReadFile(h, buf, sizeof buf, &got, &rov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    // The text changes each round, so data left from an earlier request would show. The longest,
    // "round 1499", has 10 characters and fits the 16-byte buffer.
    const std::string text = "round " + std::to_string(i);
    OVERLAPPED wov{};
    DWORD wrote = 0;
    ASSERT_TRUE(WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &wrote, &wov));
    ASSERT_TRUE(GetOverlappedResultEx(h, &rov, &got, 5000, 0));
    ASSERT_EQ(std::string(buf, got), text);
    UCHAR out[8];
    std::memset(out, 0x55, sizeof out);
    OVERLAPPED cov{};
    DWORD n = 0;
    // The failing control may finish inside the call or later. If it pends it must be waited for,
    // because out and cov live on the stack and go out of scope with this round.
    if (!DeviceIoControl(h, IOCTL_FAIL_WITH_DATA, nullptr, 0, out, sizeof out, &n, &cov) &&
        GetLastError() == ERROR_IO_PENDING)
      GetOverlappedResultEx(h, &cov, &n, 5000, 0);
    for (UCHAR c : out) ASSERT_EQ(c, 0x55) << "round " << i;
  }
  EXPECT_EQ(platform::io::PendingRequests(), 0u);
  EXPECT_TRUE(CloseHandle(h));
}

TEST_F(IoTest, SynchronousReadCompletesFromAnotherThread) {
  HANDLE reader = Open();
  HANDLE writer = Open();
  std::thread t([&] {
    DWORD n;
    // The pause makes it likely that the read is already blocked when the write arrives. The write
    // uses a handle of its own, so the read is satisfied across file objects of the same device.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    WriteFile(writer, "xyz", 3, &n, nullptr);
  });
  char buf[8];
  DWORD got = 0;
  EXPECT_TRUE(ReadFile(reader, buf, sizeof buf, &got, nullptr));
  t.join();
  EXPECT_EQ(std::string(buf, got), "xyz");
  CloseHandle(reader);
  CloseHandle(writer);
}

// Handle a has two requests of different kinds, a read and a control, and b has one. Cancelling on
// a must end both of its requests and leave the one on b untouched.
TEST_F(IoTest, CancelIoCancelsEveryPendingRequestOfTheHandleOnly) {
  HANDLE a = Open(FILE_FLAG_OVERLAPPED);
  HANDLE b = Open(FILE_FLAG_OVERLAPPED);
  OVERLAPPED ov[3]{};
  char buf[3][4];
  DWORD n;
  EXPECT_FALSE(ReadFile(a, buf[0], 4, &n, &ov[0]));
  EXPECT_FALSE(DeviceIoControl(a, IOCTL_PEND, nullptr, 0, nullptr, 0, &n, &ov[1]));
  EXPECT_FALSE(DeviceIoControl(b, IOCTL_PEND, nullptr, 0, nullptr, 0, &n, &ov[2]));
  EXPECT_EQ(platform::io::PendingRequests(), 3u);
  EXPECT_TRUE(CancelIo(a));
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(GetOverlappedResultEx(a, &ov[i], &n, 5000, 0));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    EXPECT_EQ(ov[i].Internal, static_cast<ULONG_PTR>(static_cast<ULONG>(STATUS_CANCELLED)));
  }
  // A zero timeout only polls, and the incomplete error shows that the request on b survived the
  // cancel on a.
  EXPECT_FALSE(GetOverlappedResultEx(b, &ov[2], &n, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
  // Closing the other handle cancels its request, then cleans up and closes.
  EXPECT_TRUE(CloseHandle(b));
  // The status is read without a wait, which relies on CloseHandle having completed the cancelled
  // request before it returned.
  EXPECT_EQ(static_cast<NTSTATUS>(static_cast<ULONG>(ov[2].Internal)), STATUS_CANCELLED);
  EXPECT_TRUE(CloseHandle(a));
  EXPECT_EQ(platform::io::OpenFileObjects(), 0u);
}

TEST_F(IoTest, RequestCancelledBeforeTheDriverQueuesItCompletesCancelled) {
  // A cancel that races with queuing: the driver sees the Cancel flag set.
  HANDLE h = Open(FILE_FLAG_OVERLAPPED);
  // Sized once and never grown, since pending requests hold the addresses of these elements.
  std::vector<OVERLAPPED> ov(50);
  DWORD n;
  // Fifty cancels run alongside fifty new requests, so a cancel can land before, during or after
  // the queuing of a request. Whichever way it falls, the request must end as cancelled and must
  // not be lost.
  std::thread canceller([&] {
    for (int i = 0; i < 50; ++i) CancelIo(h);
  });
  for (auto& o : ov) DeviceIoControl(h, IOCTL_PEND, nullptr, 0, nullptr, 0, &n, &o);
  canceller.join();
  // Requests queued after the canceller's last round are still pending, and this final cancel ends
  // them. Without it the waits below could run into their timeout.
  CancelIo(h);
  for (auto& o : ov) {
    EXPECT_FALSE(GetOverlappedResultEx(h, &o, &n, 5000, 0));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  }
  CloseHandle(h);
}

TEST_F(IoTest, WorkItemWritesEveryFieldOfAnErrorLogEntry) {
  // The log is emptied first so that the single entry expected below can only come from this
  // test's request.
  platform::io::ClearEventLogEntries();
  HANDLE h = Open();
  UCHAR in[6] = {1, 2, 3, 4, 5, 6}, out[6] = {};
  DWORD n = 0;
  // The handle is synchronous, so the call returns once the request is complete, and the entry and
  // the echoed bytes can be checked at once.
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_WORK_ITEM, in, 6, out, 6, &n, nullptr));
  EXPECT_EQ(n, 6u);
  EXPECT_EQ(std::memcmp(in, out, 6), 0);
  auto entries = platform::io::EventLogEntries();
  ASSERT_EQ(entries.size(), 1u);
  const auto& e = entries[0];
  EXPECT_EQ(e.source, "\\Device\\IoTest");
  EXPECT_EQ(e.errorCode, kLogErrorCode);
  EXPECT_EQ(e.uniqueErrorValue, kLogUniqueValue);
  EXPECT_EQ(e.finalStatus, static_cast<NTSTATUS>(0xC0000240));
  EXPECT_EQ(e.majorFunctionCode, IRP_MJ_DEVICE_CONTROL);
  EXPECT_EQ(e.ioControlCode, IOCTL_WORK_ITEM);
  EXPECT_EQ(e.sequenceNumber, 3u);
  EXPECT_EQ(e.dumpData, (std::vector<UCHAR>{0xDE, 0xAD, 0xBE, 0xEF}));
  EXPECT_EQ(e.strings, std::vector<std::string>{"IoTest7"});
  EXPECT_NE(e.Text().find("error=0xC0070001"), std::string::npos);
  // Neither the log entry's block nor the work item's may still be allocated once the request is
  // done.
  EXPECT_EQ(platform::pool::OutstandingAllocations(PoolTag("IoEl")), 0u);
  EXPECT_EQ(platform::pool::OutstandingAllocations(PoolTag("IoWk")), 0u);
  CloseHandle(h);
}

TEST_F(IoTest, MappedBlockIsSharedWithTheCallerAndUnmappedAtCleanup) {
  HANDLE h = Open();
  // 10000 bytes cover more than two pages of 4096 bytes, so the mapping has to join several pages
  // correctly.
  ULONG size = 10000;
  ULONG64 address = 0;
  DWORD n;
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_MAP, &size, 4, &address, 8, &n, nullptr));
  ASSERT_NE(address, 0u);
  // Volatile because the driver changes these bytes through its own address, which the compiler
  // cannot see; each check must read memory again.
  volatile UCHAR* view = reinterpret_cast<volatile UCHAR*>(address);
  // The request is a four-byte offset followed by the value to store. The low byte comes first, so
  // 0x10, 0x27 is 0x2710, or 10000, one past the last valid offset 9999.
  UCHAR poke[5] = {0x10, 0x27, 0, 0, 0};  // offset 10000 is out of range
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_POKE, poke, 5, nullptr, 0, &n, nullptr));
  // The first byte, the two on either side of a page boundary, and the last byte of the block.
  for (ULONG offset : {0u, 4095u, 4096u, 9999u}) {
    std::memcpy(poke, &offset, 4);
    poke[4] = static_cast<UCHAR>(offset * 7 + 1);
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_POKE, poke, 5, nullptr, 0, &n, nullptr));
    EXPECT_EQ(view[offset], poke[4]);
  }
  EXPECT_EQ(platform::io::OutstandingUserMappings(), 1u);
  EXPECT_EQ(platform::io::LocalProcess()->MappedViews(), 1u);
  // Closing the handle removes the view as well, so view must not be read after this line.
  CloseHandle(h);
  EXPECT_EQ(platform::io::OutstandingUserMappings(), 0u);
  EXPECT_EQ(platform::io::LocalProcess()->MappedViews(), 0u);
}

TEST_F(IoTest, BlocksSharingPagesAreMappedApartAndOutliveEachOther) {
  // Small blocks of several handles share pool pages; each view shows its own
  // block, and one going does not take the others' pages with it.
  std::vector<HANDLE> handles;
  std::vector<volatile UCHAR*> views;
  for (int i = 0; i < 6; ++i) {
    HANDLE h = Open();
    // Sizes run 100, 1600, 3100, 4600, 6100 and 7600 bytes, a mix of blocks smaller and larger
    // than a page.
    ULONG size = 100 + static_cast<ULONG>(i) * 1500;
    ULONG64 address = 0;
    DWORD n;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_MAP, &size, 4, &address, 8, &n, nullptr));
    handles.push_back(h);
    views.push_back(reinterpret_cast<volatile UCHAR*>(address));
  }
  auto poke = [](HANDLE h, ULONG offset, UCHAR value) {
    UCHAR in[5];
    std::memcpy(in, &offset, 4);
    in[4] = value;
    DWORD n;
    return DeviceIoControl(h, IOCTL_POKE, in, 5, nullptr, 0, &n, nullptr);
  };
  // Offset 99 is the last byte of the smallest block, so it is valid in all six. The marks are all
  // written before any is read, so views that overlapped would show another block's mark.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(poke(handles[i], 99, static_cast<UCHAR>(0xA0 + i)));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(views[i][99], 0xA0 + i) << i;
  CloseHandle(handles[2]);
  CloseHandle(handles[3]);
  // The surviving blocks must take a new mark at offset 0 and still hold the old one at 99, which
  // shows that closing the two middle handles neither unmapped nor replaced their pages.
  for (int i : {0, 1, 4, 5}) {
    ASSERT_TRUE(poke(handles[i], 0, static_cast<UCHAR>(0xB0 + i)));
    EXPECT_EQ(views[i][0], 0xB0 + i) << i;
    EXPECT_EQ(views[i][99], 0xA0 + i) << i;
  }
  for (int i : {0, 1, 4, 5}) CloseHandle(handles[i]);
  EXPECT_EQ(platform::io::OutstandingUserMappings(), 0u);
}

TEST_F(IoTest, CallerIdentityFollowsTheOpeningProcess) {
  auto other = platform::io::MakeLocalProcess(4242, "rundll32.exe", 1000, 1000, {}, 1);
  // Handles opened from here on belong to process 4242, until another transport is installed.
  platform::io::user::UseTransport(platform::io::user::InProcessTransport(other));
  HANDLE h = Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  UCHAR out[64] = {};
  DWORD n;
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_WHO, nullptr, 0, out, sizeof out, &n, nullptr));
  // The reply holds three 32-bit values, 12 bytes in all, followed by the image name.
  ULONG values[3];
  std::memcpy(values, out, 12);
  EXPECT_EQ(values[0], 4242u);  // PsGetCurrentProcessId while dispatching
  EXPECT_EQ(values[1], 4242u);  // and at create
  EXPECT_EQ(values[2], 0u);
  EXPECT_STREQ(reinterpret_cast<char*>(out + 12), "rundll32.exe");
  // This caller was made with an empty group list, so the control reserved for administrators is
  // refused.
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_ADMIN_ONLY, nullptr, 0, nullptr, 0, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(h);

  // The process list names the caller, as drivers look up an image name.
  ULONG need = 0;
  // The first call passes no buffer and only learns the length needed for the second.
  ASSERT_EQ(ZwQuerySystemInformation(SystemProcessInformation, nullptr, 0, &need), STATUS_INFO_LENGTH_MISMATCH);
  // Elements of eight bytes keep the entries aligned, and the extra one covers the remainder of
  // the division: a need of 100 gives 13 elements, or 104 bytes.
  std::vector<ULONG64> buffer(need / 8 + 1);
  ASSERT_EQ(ZwQuerySystemInformation(SystemProcessInformation, buffer.data(), need, &need), STATUS_SUCCESS);
  std::string found;
  bool sawIdle = false;
  // Each offset is relative to the entry that holds it, and 0 marks the last one. The test for the
  // end sits at the bottom of the loop so that the last entry is examined too.
  for (auto* e = reinterpret_cast<SYSTEM_PROCESS_INFORMATION*>(buffer.data());;
       e = reinterpret_cast<SYSTEM_PROCESS_INFORMATION*>(reinterpret_cast<char*>(e) + e->NextEntryOffset)) {
    if (e->UniqueProcessId == nullptr) sawIdle = e->ImageName.Length == 0;
    // The name's Length counts bytes, so it is halved to get the number of UTF-16 units.
    if (e->UniqueProcessId == reinterpret_cast<HANDLE>(4242))
      found = Utf16ToUtf8(std::u16string(e->ImageName.Buffer, e->ImageName.Length / 2));
    if (!e->NextEntryOffset) break;
  }
  EXPECT_TRUE(sawIdle);
  EXPECT_EQ(found, "rundll32.exe");

  // The group is set only while the process is made and cleared before any request. The control
  // below still succeeds, so membership must have been settled when the process was created.
  platform::io::SetAdministratorGroup(27);
  auto member = platform::io::MakeLocalProcess(4243, "tool", 1000, 1000, {27}, 0);
  platform::io::ClearAdministratorGroup();
  platform::io::user::UseTransport(platform::io::user::InProcessTransport(member));
  h = Open();
  EXPECT_TRUE(DeviceIoControl(h, IOCTL_ADMIN_ONLY, nullptr, 0, nullptr, 0, &n, nullptr));
  CloseHandle(h);
}

TEST_F(IoTest, DriverSignalsTheCallersEventAndNoOtherCallerCanNameIt) {
  HANDLE h = Open();
  HANDLE autoReset = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE manual = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(autoReset, nullptr);
  ASSERT_NE(manual, nullptr);
  DWORD n;
  // Both events start unset, and the zero-length wait confirms it, so the later successful wait
  // can only be due to the driver's signal.
  for (HANDLE e : {autoReset, manual}) {
    ULONG64 value = reinterpret_cast<ULONG64>(e);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_SIGNAL, &value, 8, nullptr, 0, &n, nullptr));
    EXPECT_EQ(WaitForSingleObject(e, 5000), WAIT_OBJECT_0);
  }
  EXPECT_EQ(WaitForSingleObject(autoReset, 20), WAIT_TIMEOUT);  // consumed by the wait
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);      // stays set
  EXPECT_TRUE(ResetEvent(manual));
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);

  // Another caller cannot have the driver signal this caller's event.
  auto other = platform::io::MakeLocalProcess(4244, "other", 1000, 1000, {}, 1);
  platform::io::user::UseTransport(platform::io::user::InProcessTransport(other));
  HANDLE o = Open();
  // The handle value is the first caller's. It is looked up among the events of the calling
  // process, so here it names nothing and the control fails.
  ULONG64 value = reinterpret_cast<ULONG64>(autoReset);
  EXPECT_FALSE(DeviceIoControl(o, IOCTL_SIGNAL, &value, 8, nullptr, 0, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  HANDLE own = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  value = reinterpret_cast<ULONG64>(own);
  EXPECT_TRUE(DeviceIoControl(o, IOCTL_SIGNAL, &value, 8, nullptr, 0, &n, nullptr));
  EXPECT_EQ(WaitForSingleObject(own, 5000), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(own));
  CloseHandle(o);

  // These events were created through the first transport and must still close while the second is
  // installed.
  EXPECT_TRUE(CloseHandle(autoReset));
  EXPECT_TRUE(CloseHandle(manual));
  EXPECT_EQ(platform::io::UserEventCount(), 0u);
  CloseHandle(h);
}

// Events of one user's callers are capped together (each caller holds at
// most 63); past the cap STATUS_QUOTA_EXCEEDED, while another user is
// served, and a closed event makes room again.
TEST(IoUserEvents, OneUsersCallersHoldAtMostTheirShare) {
  namespace io = platform::io;
  // Creating an event takes a callback, which this test has no use for.
  auto none = [](HANDLE) {};
  std::vector<io::ProcessRef> callers;
  // The bare process pointers stay valid because callers holds a reference to each process for the
  // whole test.
  std::vector<std::pair<io::Process*, HANDLE>> events;
  HANDLE h = nullptr;
  NTSTATUS status = STATUS_SUCCESS;
  // Adds callers of one user until a creation fails. The inner loop stops at 63 without trying a
  // 64th, so the limit per caller is never what ends the loop, and the status checked below is
  // that of the user's shared cap.
  for (ULONG pid = 4300; NT_SUCCESS(status); ++pid) {
    callers.push_back(io::MakeLocalProcess(pid, "tool", 1000, 1000, {}, 1));
    for (int i = 0; i < 63 && NT_SUCCESS(status = io::CreateUserEvent(callers.back(), false, false, none, &h)); ++i)
      events.push_back({callers.back().get(), h});
  }
  EXPECT_EQ(status, STATUS_QUOTA_EXCEEDED);
  EXPECT_EQ(events.size(), static_cast<size_t>(io::kUserEventsPerUser));
  auto other = io::MakeLocalProcess(4399, "tool", 1001, 1001, {}, 1);
  ASSERT_EQ(io::CreateUserEvent(other, false, false, none, &h), STATUS_SUCCESS);
  EXPECT_EQ(io::CloseUserEvent(other.get(), h), STATUS_SUCCESS);
  EXPECT_EQ(io::CloseUserEvent(events.back().first, events.back().second), STATUS_SUCCESS);
  events.pop_back();
  // The user now has room for one more, but the first caller is at its own limit, which is
  // reported with a different status. The last caller then takes the free place.
  ASSERT_EQ(io::CreateUserEvent(callers.front(), false, false, none, &h), STATUS_INSUFFICIENT_RESOURCES);  // its 63
  ASSERT_EQ(io::CreateUserEvent(callers.back(), false, false, none, &h), STATUS_SUCCESS);
  for (auto& caller : callers) io::CloseUserEvents(caller.get());
  EXPECT_EQ(io::UserEventCount(), 0u);
  // Closing all events of the callers must also return the user's share, or this creation would
  // still hit the cap.
  ASSERT_EQ(io::CreateUserEvent(callers.front(), false, false, none, &h), STATUS_SUCCESS);
  io::CloseUserEvents(callers.front().get());
}

TEST(IoStatusMap, WindowsErrorsOfStatuses) {
  EXPECT_EQ(RtlNtStatusToDosError(STATUS_CANCELLED), ERROR_OPERATION_ABORTED);
  EXPECT_EQ(RtlNtStatusToDosError(STATUS_BUFFER_TOO_SMALL), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(RtlNtStatusToDosError(STATUS_INVALID_DEVICE_REQUEST), ERROR_INVALID_FUNCTION);
  EXPECT_EQ(RtlNtStatusToDosError(STATUS_INSUFFICIENT_RESOURCES), ERROR_NO_SYSTEM_RESOURCES);
  // A status without a mapping becomes ERROR_MR_MID_NOT_FOUND.
  EXPECT_EQ(RtlNtStatusToDosError(static_cast<NTSTATUS>(0xC0FFEE01)), ERROR_MR_MID_NOT_FOUND);
}

using IoDeathTest = IoTest;

TEST_F(IoDeathTest, SecondCompletionStopsTheProcess) {
  // The threadsafe style starts the test binary afresh for the child instead of only forking,
  // which matters in a process that may already run other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  HANDLE h = Open();
  DWORD n;
  EXPECT_DEATH(DeviceIoControl(h, IOCTL_COMPLETE_TWICE, nullptr, 0, nullptr, 0, &n, nullptr), "BUG CHECK.*0x44");
  // The fatal call runs in the child process only, so the parent's handle is still open and must
  // be closed before TearDown counts file objects.
  CloseHandle(h);
}

}  // namespace
