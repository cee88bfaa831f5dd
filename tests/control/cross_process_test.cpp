// Trace buffers and status blocks seen from another process: the product
// host runs as its own program, this test is a tool that maps them through
// the device socket, opens the ports and reads what the driver publishes.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "control/control_requests.h"
#include "core/trace_buffer.h"
#include "platform/io/user.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/loopback.h"
#include "tests/support/network_namespace.h"
#include "tests/support/wait.h"

// The host listens on free ports; a network of its own keeps another
// test's programs from taking them between the choice and the bind.
testsupport::OwnNetworkNamespace ownNamespace;

namespace {

ULONG Get32(const UCHAR* p) {
  ULONG v;
  std::memcpy(&v, p, 4);
  return v;
}

struct Record {
  ULONG kind;
  std::string port, data;
};

// Walks a trace buffer's record area as a tool does, from its own mapping.
std::vector<Record> ReadTrace(const UCHAR* buffer) {
  std::vector<Record> out;
  ULONG capacity = Get32(buffer + trace::kCapacity);
  const UCHAR* area = buffer + trace::kHeaderSize;
  for (ULONG at = 0; at + 32 <= capacity;) {
    ULONG kind = Get32(area + at);
    if (kind == TRACE_MARKER) break;
    ULONG length = Get32(area + at + 28);
    if (length > capacity - at - 32) break;  // a record still being written
    Record r{kind, std::string(reinterpret_cast<const char*>(area + at + 20), 8), {}};
    r.port = r.port.c_str();
    r.data.assign(reinterpret_cast<const char*>(area + at + 32), length);
    out.push_back(r);
    at += TraceBuffer::RecordSize(at, length);
  }
  return out;
}

class CrossProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string base = testsupport::ProgramTempDir() + "/ctl_cross";
    socket_ = base + ".sock";
    registry_ = base + ".reg";
    ptyDir_ = base + ".pty";
    port_ = testsupport::FreePort();
    const unsigned short port = port_;
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08x", port);
    std::ofstream(registry_) << "Windows Registry Editor Version 5.00\n\n"
                                "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\CSSerial]\n\n"
                                "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\Terminal Server]\n"
                                "\"TSAppCompat\"=dword:00000000\n\n"
                                "[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP]\n\n"
                                "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion]\n"
                                "\"SystemRoot\"=\"C:\\\\Windows\"\n\n"
                                "[HKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\Zorvane\\Comstrand\\4.0]\n\n"
                                "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\CSSerial\\Devices\\CSSerial\\0]\n"
                                "\"NTName\"=\"\\\\Device\\\\CSSerial0\"\n\"LinkName\"=\"COM1\"\n\n"
                                "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\CSSerial\\Devices\\CSSerial\\1]\n"
                                "\"NTName\"=\"\\\\Device\\\\CSSerial1\"\n\"LinkName\"=\"COM2\"\n\n"
                                "[HKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\Zorvane\\Comstrand\\Ports\\COM1]\n"
                                "\"ServerAddress\"=\"127.0.0.1["
                             << port
                             << "]\"\n\"TelnetMode\"=dword:00000000\n\"InboundEnabled\"=dword:00000000\n\n"
                                "[HKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\Zorvane\\Comstrand\\Ports\\COM2]\n"
                                "\"TelnetMode\"=dword:00000000\n\"IncomingPort\"=dword:"
                             << hex << "\n\"OutboundEnabled\"=dword:00000000\n";
    host_ = std::make_unique<testsupport::ChildProcess>(std::vector<std::string>{
        COMSTRAND_HOST, "--socket", socket_, "--registry", registry_, "--pty-dir", ptyDir_});
    testsupport::WaitForPath(socket_);
    std::string error;
    ASSERT_TRUE(platform::io::user::UseSocket(socket_, &error)) << error;
  }
  void TearDown() override {
    platform::io::user::Disconnect();
    EXPECT_EQ(host_->Stop(), 0) << "the host stops cleanly, no pool left";
    unlink(registry_.c_str());
  }
  static HANDLE Open(const char* path) {
    return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  }
  std::string socket_, registry_, ptyDir_;
  unsigned short port_ = 0;
  std::unique_ptr<testsupport::ChildProcess> host_;
};

TEST_F(CrossProcess, TraceRecordsAndStatusEventsReachAToolThroughItsMappings) {
  HANDLE control = Open("\\\\.\\CSSerialProxy");
  ASSERT_NE(control, INVALID_HANDLE_VALUE);
  DWORD got = 0;

  std::vector<UCHAR> open(12, 0);
  ULONG capacity = 65536;
  std::memcpy(open.data(), &capacity, 4);
  ASSERT_TRUE(DeviceIoControl(control, CTLIOCTL_TRACEOPEN, open.data(), 12, open.data(), 12, &got, nullptr));
  ULONG64 address;
  std::memcpy(&address, open.data() + 4, 8);
  auto* trace = reinterpret_cast<const UCHAR*>(static_cast<ULONG_PTR>(address));
  ASSERT_NE(trace, nullptr);
  EXPECT_EQ(Get32(trace + trace::kCapacity), capacity);

  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  std::vector<UCHAR> status(24, 0);
  std::memcpy(status.data(), &event, 8);
  ASSERT_TRUE(DeviceIoControl(control, CTLIOCTL_ACTIVITYOPEN, status.data(), 24, status.data(), 24, &got, nullptr));
  ULONG64 block, flags;
  std::memcpy(&block, status.data() + 8, 8);
  std::memcpy(&flags, status.data() + 16, 8);
  auto* activity = reinterpret_cast<const UCHAR*>(static_cast<ULONG_PTR>(block));
  auto* activityFlags = reinterpret_cast<UCHAR*>(static_cast<ULONG_PTR>(flags));
  ASSERT_TRUE(activity && activityFlags);
  EXPECT_EQ(Get32(activity), 2u);
  EXPECT_EQ(Get32(activity + 4), 2u) << "COM1 and COM2 have records";

  HANDLE com2 = Open("\\\\.\\COM2");
  ASSERT_NE(com2, INVALID_HANDLE_VALUE);
  // COM1 dials as it opens: only once COM2 listens, or the dial is refused
  // and the read below waits for the retry.
  ASSERT_TRUE(testsupport::WaitForListener(port_));
  HANDLE com1 = Open("\\\\.\\COM1");
  ASSERT_NE(com1, INVALID_HANDLE_VALUE);
  EXPECT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
  // The COM1 record (port index 0) says open; its flag was set for the tool.
  // COM2's open may have signalled the event already: wait for the record.
  ULONG com1Record = Get32(activity + 8);
  EXPECT_TRUE(testsupport::WaitFor([&] { return Get32(activity + com1Record) == 1u; }));
  EXPECT_TRUE(testsupport::WaitFor([&] { return Get32(activityFlags + 16392 + 8 + 4) == 1u; }));

  const std::string message = "through the driver\xFF\x00\x01";
  std::string payload(message.data(), message.size() + 0);
  payload.append(std::string("\x00\x02", 2));
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(com1, payload.data(), static_cast<DWORD>(payload.size()), &written, nullptr));
  std::string received;
  for (int i = 0; i < 100 && received.size() < payload.size(); ++i) {
    char buf[256];
    DWORD n = 0;
    // Default time-outs: a read waits for its bytes; ask for what is missing.
    if (!ReadFile(com2, buf, static_cast<DWORD>(payload.size() - received.size()), &n, nullptr)) break;
    received.append(buf, n);
  }
  EXPECT_EQ(received, payload);

  // The driver traces a port's data around its delivery, so the records may
  // land just after the read above completed.
  bool fromPort = false, toPort = false, text = false;
  testsupport::WaitFor([&] {
    for (const Record& r : ReadTrace(trace)) {
      if (r.kind == TRACE_DATA_FROM_PORT && r.port == "COM1" && r.data.find(payload) != std::string::npos) fromPort = true;
      if (r.kind == TRACE_DATA_TO_PORT && r.port == "COM2" && !r.data.empty()) toPort = true;
      if (r.kind == TRACE_TEXT) text = true;
    }
    return fromPort && toPort && text;
  });
  EXPECT_TRUE(fromPort) << "the bytes written on COM1, byte for byte";
  EXPECT_TRUE(toPort);
  EXPECT_TRUE(text);

  CloseHandle(com1);
  CloseHandle(com2);
  CloseHandle(event);
  CloseHandle(control);
}

}  // namespace
