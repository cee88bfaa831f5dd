// A port has one holder at a time, seen from its pseudo-terminal: the
// bridge runs in this process on COM3 of the in-process driver, and the
// device socket's clients are stood in for by a list the test sets. While
// they hold the port the pseudo-terminal refuses opens; a program that got
// in just before the lock never gets the port, and what it wrote never
// reaches the connection.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include "host/pty_bridge.h"
#include "tests/serial/serial_test_support.h"

namespace {

using serialtest::PortFixture;
using testsupport::WaitFor;

constexpr char kHolder[] = "client 4242 (minicom) of user alice";

class TestHolders : public PortHolders {
 public:
  std::string Holders(const std::string& port) override { return port == "COM3" && held ? kHolder : ""; }
  void LogRefusal(const std::string&, const std::string& line) override {
    std::lock_guard<std::mutex> hold(lock_);
    lines_.push_back(line);
  }
  bool Logged(const std::string& part) {
    std::lock_guard<std::mutex> hold(lock_);
    for (const std::string& line : lines_)
      if (line.find(part) != std::string::npos) return true;
    return false;
  }
  std::atomic<bool> held{false};

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

class PtyHolderTest : public PortFixture {
 protected:
  void SetUp() override {
    PortFixture::SetUp();
    if (HasFatalFailure()) return;
    bridge_ = std::make_unique<PtyBridge>("COM3", nullptr, nullptr, PtyAccess{}, &holders_);
    std::string error;
    ASSERT_TRUE(bridge_->Start(&error)) << error;
  }
  void TearDown() override {
    bridge_.reset();
    PortFixture::TearDown();
  }
  // Opens the pseudo-terminal as a program does; -1 with errno on failure.
  int OpenPty() const { return open(bridge_->Pts().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK); }
  static void Put(int fd, const std::string& bytes) {
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  TestHolders holders_;
  std::unique_ptr<PtyBridge> bridge_;
};

TEST_F(PtyHolderTest, OpensAreRefusedWhileASocketClientHoldsThePortAndTheHolderIsNamed) {
  OpenApp();
  holders_.held = true;
  int err = 0;
  ASSERT_TRUE(WaitFor([&] {
    int fd = OpenPty();
    if (fd >= 0) close(fd);
    err = errno;
    return fd < 0;
  })) << "the pseudo-terminal still takes opens";
  EXPECT_EQ(err, EIO);
  // The bridge locks, then says so: the line may come a moment after.
  EXPECT_TRUE(WaitFor([&] {
    return holders_.Logged("COM3: opens of the pseudo-terminal " + bridge_->Pts() +
                           " are refused: the port is open already: " + std::string(kHolder) + " holds it");
  }));
  EXPECT_FALSE(bridge_->Holding());

  app_.Close();
  holders_.held = false;
  int fd = -1;
  ASSERT_TRUE(WaitFor([&] { return (fd = OpenPty()) >= 0; })) << "the pseudo-terminal stays locked";
  EXPECT_TRUE(WaitFor(
      [&] { return holders_.Logged("COM3: the pseudo-terminal " + bridge_->Pts() + " takes opens again"); }));
  ASSERT_TRUE(WaitFor([&] { return bridge_->Holding(); }));
  Put(fd, "fresh");
  EXPECT_TRUE(WaitFor([&] { return redirector_->FromPort() == "fresh"; })) << redirector_->FromPort();
  close(fd);
}

// The lock comes a moment after the socket's open: a program that opens the
// pseudo-terminal in between is refused the port, and what it writes, then
// and after the port is free, is dropped, not sent once the port is free.
TEST_F(PtyHolderTest, AProgramThatGotInBeforeTheLockNeverGetsThePort) {
  OpenApp();  // the socket's client, not yet seen by the lock
  int early = OpenPty();
  ASSERT_GE(early, 0) << std::strerror(errno);
  Put(early, "late");
  ASSERT_TRUE(WaitFor([&] {
    return holders_.Logged("COM3: open of the pseudo-terminal " + bridge_->Pts() +
                           " refused: the port is open already: another client of the host holds it; what the "
                           "program writes is dropped until it closes the pseudo-terminal");
  }));
  holders_.held = true;
  ASSERT_TRUE(WaitFor([&] { return holders_.Logged("are refused"); })) << "the lock follows while it drops";

  app_.Close();
  holders_.held = false;
  ASSERT_TRUE(WaitFor([&] { return holders_.Logged("takes opens again"); }));
  Put(early, "later");
  close(early);

  // A new program gets the port; until the bridge has seen the last one go,
  // its bytes may still be dropped, so it writes once per open.
  EXPECT_TRUE(WaitFor([&] {
    int fd = OpenPty();
    if (fd < 0) return false;
    ssize_t n = write(fd, "fresh", 5);
    bool through = n == 5 && WaitFor([&] { return redirector_->FromPort().find("fresh") != std::string::npos; }, 500);
    close(fd);
    return through;
  })) << redirector_->FromPort();
  EXPECT_EQ(redirector_->FromPort().find("late"), std::string::npos) << redirector_->FromPort();
}

}  // namespace
