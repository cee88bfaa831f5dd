// A port has one holder at a time, and the holder is told when its port
// goes: the host as its own process with COM3 dialling a loopback server,
// this test as a client of its device socket, `comstrand-tool ports` to
// remove the port, and the port's pseudo-terminal opened as a program does.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/io/user.h"
#include "tests/host/tool_host.h"
#include "tests/support/loopback.h"
#include "tests/support/wait.h"

namespace {

using testsupport::WaitFor;
using tooltest::Contains;
using tooltest::PortConfig;
using tooltest::ToolHost;
using tooltest::ToolResult;

// COM3 dials the server and keeps its connection for 10 minutes after a
// close; COM4 stays, so that the list is never empty.
std::string Registry(unsigned short server) {
  PortConfig com3{3,
                  {{"ServerAddress", tooltest::TextValue("127.0.0.1[" + std::to_string(server) + "]")},
                   {"TelnetMode", tooltest::DwordValue(0)},
                   {"InboundEnabled", tooltest::DwordValue(0)},
                   {"PortCloseDelay", tooltest::DwordValue(600000)}}};
  PortConfig com4{4, {{"InboundEnabled", tooltest::DwordValue(0)}}};
  return tooltest::RegistryText({com3, com4});
}

class PortHolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host_.Start(Registry(server_.port)));
    std::string error;
    ASSERT_TRUE(platform::io::user::UseSocket(host_.Socket(), &error)) << error;
  }
  void TearDown() override {
    if (peer_ >= 0) close(peer_);
    platform::io::user::Disconnect();
  }
  static HANDLE OpenCom3() {
    return CreateFileA("\\\\.\\COM3", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                       nullptr);
  }
  // The server's end of COM3's connection, once the host says it is up.
  void Connected() {
    peer_ = server_.Accept(testsupport::kGenerousWaitMs);
    ASSERT_GE(peer_, 0) << "COM3 did not connect";
  }
  // A write's error, or ERROR_SUCCESS.
  static DWORD WriteError(HANDLE h, const std::string& bytes) {
    OVERLAPPED ov{};
    DWORD put = 0;
    if (WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &put, &ov)) return ERROR_SUCCESS;
    if (GetLastError() != ERROR_IO_PENDING) return GetLastError();
    return GetOverlappedResultEx(h, &ov, &put, testsupport::kGenerousWaitMs, 0) ? ERROR_SUCCESS : GetLastError();
  }

  testsupport::LoopbackListener server_;
  ToolHost host_;
  int peer_ = -1;
};

TEST_F(PortHolderTest, ARemovedPortEndsItsConnectionAtOnceAndItsHolderIsTold) {
  HANDLE held = OpenCom3();
  ASSERT_NE(held, INVALID_HANDLE_VALUE) << GetLastError();
  Connected();
  char buffer[16];
  OVERLAPPED read{};
  DWORD got = 0;
  ASSERT_FALSE(ReadFile(held, buffer, sizeof buffer, &got, &read));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);

  ToolResult removed = host_.Tool("ports COM4");
  ASSERT_EQ(removed.code, 0) << removed.output;
  EXPECT_FALSE(GetOverlappedResultEx(held, &read, &got, testsupport::kGenerousWaitMs, 0));
  EXPECT_EQ(GetLastError(), ERROR_DEVICE_REMOVED) << "the pending read";
  EXPECT_EQ(WriteError(held, "lost"), ERROR_DEVICE_REMOVED) << "a later write";
  // Long before the close delay of 10 minutes.
  EXPECT_TRUE(host_.WaitOutput("COM3: Connection closed: the port was removed"));
  EXPECT_EQ(testsupport::ReadExactly(peer_, 1), "") << "the server sees the connection end";

  // Back in the list, the port opens anew while the old handle stays dead.
  ToolResult back = host_.Tool("ports COM3 COM4");
  ASSERT_EQ(back.code, 0) << back.output;
  HANDLE next = INVALID_HANDLE_VALUE;
  ASSERT_TRUE(WaitFor([&] { return (next = OpenCom3()) != INVALID_HANDLE_VALUE; })) << GetLastError();
  EXPECT_EQ(WriteError(held, "stale"), ERROR_DEVICE_REMOVED);
  CloseHandle(next);
  CloseHandle(held);
  // A removed port dials nowhere again: no next step is promised for it.
  for (const std::string& line : host_.Output())
    EXPECT_FALSE(Contains(line, "close delay") || Contains(line, "removed;")) << line;
}

TEST_F(PortHolderTest, APseudoTerminalRefusesOpensWhileTheSocketHoldsThePortAndNothingLateReachesTheServer) {
  HANDLE held = OpenCom3();
  ASSERT_NE(held, INVALID_HANDLE_VALUE) << GetLastError();
  Connected();
  const std::string link = host_.Link("COM3");
  int err = 0;
  ASSERT_TRUE(WaitFor([&] {
    int fd = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) close(fd);
    err = errno;
    return fd < 0;
  })) << "the pseudo-terminal still takes opens";
  EXPECT_EQ(err, EIO);
  ASSERT_TRUE(host_.WaitOutput(" are refused: the port is open already: client " + std::to_string(getpid()) + " ("));
  std::string line;
  for (const std::string& l : host_.Output())
    if (Contains(l, "are refused")) line = l;
  EXPECT_TRUE(Contains(line, "COM3: opens of the pseudo-terminal /dev/pts/") && Contains(line, ") of user "))
      << line;
  CloseHandle(held);

  int fd = -1;
  ASSERT_TRUE(WaitFor([&] { return (fd = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) >= 0; }));
  EXPECT_TRUE(host_.WaitOutput("takes opens again"));
  ASSERT_EQ(write(fd, "fresh", 5), 5);
  // The program reuses the connection the socket's client left (the close
  // delay keeps it): the server gets what the program wrote, and only that.
  EXPECT_EQ(testsupport::ReadExactly(peer_, 5), "fresh");
  close(fd);
}

}  // namespace
