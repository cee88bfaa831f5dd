// The COM port across processes: applications talk to the host program
// (with COM3 on a loopback redirector) through its device socket, as they
// would to a physical port.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/io/user.h"
#include "serial/serial_ioctl.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

std::string TempPath(const std::string& leaf) {
  return testsupport::ProgramTempDir() + "/" + leaf;
}

class SerialHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    socket_ = TempPath("sock");
    host_ = std::make_unique<testsupport::ChildProcess>(std::vector<std::string>{SERIAL_TEST_HOST, "--socket", socket_});
    testsupport::WaitForPath(socket_);
    std::string error;
    ASSERT_TRUE(platform::io::user::UseSocket(socket_, &error)) << error;
  }
  void TearDown() override {
    platform::io::user::Disconnect();
    EXPECT_EQ(host_->Stop(), 0);  // clean unload, nothing left behind
  }
  static HANDLE OpenPort() {
    return CreateFileA("\\\\.\\COM3", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  }
  static bool Ioctl(HANDLE h, ULONG code, const void* in, DWORD inSize, void* out, DWORD outSize) {
    DWORD n = 0;
    return DeviceIoControl(h, code, const_cast<void*>(in), inSize, out, outSize, &n, nullptr) != 0;
  }
  std::string socket_;
  std::unique_ptr<testsupport::ChildProcess> host_;
};

TEST_F(SerialHostTest, AnApplicationSetsTheLineWritesAndReadsBack) {
  HANDLE h = OpenPort();
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();

  SERIAL_BAUD_RATE baud{115200};
  ASSERT_TRUE(Ioctl(h, IOCTL_SERIAL_SET_BAUD_RATE, &baud, sizeof baud, nullptr, 0));
  SERIAL_LINE_CONTROL line{STOP_BIT_1, NO_PARITY, 8};
  ASSERT_TRUE(Ioctl(h, IOCTL_SERIAL_SET_LINE_CONTROL, &line, sizeof line, nullptr, 0));
  SERIAL_TIMEOUTS timeouts{0xFFFFFFFF, 0xFFFFFFFF, 2000, 0, 5000};
  ASSERT_TRUE(Ioctl(h, IOCTL_SERIAL_SET_TIMEOUTS, &timeouts, sizeof timeouts, nullptr, 0));
  SERIAL_BAUD_RATE got{};
  ASSERT_TRUE(Ioctl(h, IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0, &got, sizeof got));
  EXPECT_EQ(got.BaudRate, 115200u);
  SERIAL_BAUD_RATE bad{528001};
  EXPECT_FALSE(Ioctl(h, IOCTL_SERIAL_SET_BAUD_RATE, &bad, sizeof bad, nullptr, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  const std::string message = "hello over the port";
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, message.data(), static_cast<DWORD>(message.size()), &n, nullptr));
  EXPECT_EQ(n, message.size());
  std::string echoed;
  for (int i = 0; i < 10 && echoed.size() < message.size(); ++i) {
    char buffer[64];
    ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &n, nullptr));
    echoed.append(buffer, n);
  }
  EXPECT_EQ(echoed, message);

  HANDLE second = OpenPort();
  EXPECT_EQ(second, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(CloseHandle(h));
}

TEST_F(SerialHostTest, AKilledApplicationLeavesThePortFreeForTheNext) {
  platform::io::user::Disconnect();  // the child makes its own connection
  pid_t child = fork();
  if (child == 0) {
    std::string error;
    if (!platform::io::user::UseSocket(socket_, &error)) _exit(2);
    HANDLE h = OpenPort();
    if (h == INVALID_HANDLE_VALUE) _exit(3);
    DWORD n = 0;
    WriteFile(h, "abc", 3, &n, nullptr);
    SERIAL_TIMEOUTS timeouts{0, 0, 0, 0, 0};
    Ioctl(h, IOCTL_SERIAL_SET_TIMEOUTS, &timeouts, sizeof timeouts, nullptr, 0);
    // A read that waits for ever is pending when the process dies.
    std::thread([h] {
      char b[100];
      DWORD m = 0;
      ReadFile(h, b, sizeof b, &m, nullptr);
    }).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    raise(SIGKILL);
    _exit(4);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  std::string error;
  ASSERT_TRUE(platform::io::user::UseSocket(socket_, &error)) << error;

  HANDLE h = INVALID_HANDLE_VALUE;
  testsupport::WaitFor([&] { return (h = OpenPort()) != INVALID_HANDLE_VALUE; });
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  // The new session starts clean: nothing of the dead one's data waits in it.
  SERIAL_STATUS comm{};
  ASSERT_TRUE(Ioctl(h, IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &comm, sizeof comm));
  EXPECT_EQ(comm.AmountInInQueue, 0u);
  EXPECT_TRUE(CloseHandle(h));
}

}  // namespace
