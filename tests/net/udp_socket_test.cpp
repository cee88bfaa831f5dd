// The UDP socket over the UDP transport, against a Linux socket on loopback.
#include "net/udp_socket.h"

#include <atomic>

#include "net_test_support.h"
#include "tests/support/loopback.h"

namespace {

using testsupport::WaitFor;
using testsupport::WaitUntilIdle;

// Drives a UDP socket made by the factory against a plain peer socket on loopback. Owner counts
// the notifications, and the fixture lends the socket its timer thread's table, so callbacks and
// test code run on different threads. Tests learn or choose the socket's port, let the peer send
// to it, wait on the pipe's held count because arrival is asynchronous, and only then read.
struct Owner : SocketEventSink {
  std::atomic<int> readable{0}, writable{0};
  int ReadyToSend() override {
    ++writable;
    return 0;
  }
  int ReadyToReceive() override {
    ++readable;
    return 0;
  }
};

struct UdpSocketTest : ::testing::Test {
  testsupport::TimerThread thread;
  Owner owner;
  UDPSocket* socket = static_cast<UDPSocket*>(udpSocketFactory->createServer(&owner, thread.Table(), nullptr));
  nettest::UdpPeer peer;
  // On the socket's own thread, as its owner does: a deferred call may be
  // running there.
  void TearDown() override {
    thread.Run([this] { delete socket; });
  }
  // Binding to port 0 leaves the choice of port to the system, so the port is read from the source
  // address of a one-byte datagram. One test calls this on a socket already bound, so a repeated
  // BindTo(0) must also return 0.
  USHORT SocketPort() {
    EXPECT_EQ(socket->BindTo(0), 0);
    // The peer learns the ephemeral port from a first datagram.
    SocketAddress to{peer.port, nettest::Ip("127.0.0.1")};
    EXPECT_EQ(socket->SendTo("x", 1, &to), 1);
    sockaddr_in from{};
    EXPECT_EQ(peer.Receive(5000, &from).size(), 1u);
    return ntohs(from.sin_port);
  }
};

TEST_F(UdpSocketTest, DatagramReadInPiecesKeepsItsSource) {
  ASSERT_NE(socket, nullptr);
  USHORT port = SocketPort();
  peer.SendTo(std::vector<unsigned char>(600, 7), nettest::Ip("127.0.0.1"), port);
  ASSERT_TRUE(WaitFor([&] { return socket->PipeForTest().HeldCount() == 1; }));
  unsigned char buffer[512];
  SocketAddress from{};
  // The 600-byte datagram outlives a short read: 512 bytes now, the other 88 on the next call,
  // then 0 once nothing is held.
  EXPECT_EQ(socket->ReceiveFrom(buffer, 512, &from), 512);
  EXPECT_EQ(from.port, peer.port);
  EXPECT_EQ(from.address, nettest::Ip("127.0.0.1"));
  // Cleared so that the next check proves the source is reported again with the remainder.
  from = {};
  EXPECT_EQ(socket->ReceiveFrom(buffer, 512, &from), 88);
  EXPECT_EQ(from.port, peer.port);
  EXPECT_EQ(socket->ReceiveFrom(buffer, 512, &from), 0);
  EXPECT_EQ(socket->GetRemotePort(), 0);
  EXPECT_EQ(socket->Send("x", 1), SOCKERR_UNSUPPORTED);
  EXPECT_EQ(socket->SendTo("x", 0, &from), 0);
}

TEST_F(UdpSocketTest, SeventeenthDatagramIsDropped) {
  ASSERT_NE(socket, nullptr);
  USHORT port = SocketPort();
  for (int i = 0; i < 17; ++i) peer.SendTo({UCHAR(i)}, nettest::Ip("127.0.0.1"), port);
  ASSERT_TRUE(WaitFor([&] { return socket->PipeForTest().HeldCount() == 16; }));
  // Sixteen held could also mean that the seventeenth is still on its way, so the count is checked
  // again once work has settled.
  ASSERT_TRUE(WaitUntilIdle());
  EXPECT_EQ(socket->PipeForTest().HeldCount(), 16u);
  // Starts outside 0 to 15, so a read that stores nothing cannot pass for datagram 0.
  unsigned char b = 0xFF;
  for (int i = 0; i < 16; ++i) {
    ASSERT_EQ(socket->Receive(&b, 1), 1);
    EXPECT_EQ(b, i);
  }
  EXPECT_EQ(socket->Receive(&b, 1), 0);
}

TEST_F(UdpSocketTest, LargeDatagramDroppedWhileSmallOnesStay) {
  ASSERT_NE(socket, nullptr);
  USHORT port = SocketPort();
  // Room is counted in bytes too: 10000 + 10000 does not fit, 10000 + 100 does, so the first and
  // third datagrams remain.
  peer.SendTo(std::vector<unsigned char>(10000, 1), nettest::Ip("127.0.0.1"), port);
  peer.SendTo(std::vector<unsigned char>(10000, 2), nettest::Ip("127.0.0.1"), port);  // no room left
  peer.SendTo(std::vector<unsigned char>(100, 3), nettest::Ip("127.0.0.1"), port);
  ASSERT_TRUE(WaitFor([&] { return socket->PipeForTest().HeldCount() == 2; }));
  std::vector<unsigned char> buffer(20000);
  EXPECT_EQ(socket->Receive(buffer.data(), 20000), 10000);
  EXPECT_EQ(socket->Receive(buffer.data(), 20000), 100);
}

TEST_F(UdpSocketTest, NotificationsReachTheOwnerOnItsThread) {
  ASSERT_NE(socket, nullptr);
  ASSERT_EQ(socket->BindTo(0), 0);
  // Nothing is held yet, so asking for both notifications must yield just the writable one.
  EXPECT_EQ(socket->ReceiveNotify(true, true), 0);
  ASSERT_TRUE(WaitFor([&] { return owner.writable == 1; }));
  ASSERT_TRUE(WaitUntilIdle());
  EXPECT_EQ(owner.readable, 0);
  EXPECT_EQ(owner.writable, 1);
  USHORT port = SocketPort();
  peer.SendTo({1, 2, 3}, nettest::Ip("127.0.0.1"), port);
  EXPECT_TRUE(WaitFor([&] { return owner.readable >= 1; }));
}

TEST_F(UdpSocketTest, BindToAPortReportsIt) {
  ASSERT_NE(socket, nullptr);
  // A free port, taken again at once when another test took it first.
  int bound = 1;
  // Only a port in use asks for another try; success or a different error ends the search and is
  // judged by the assertion below.
  USHORT wanted = testsupport::BindToFreePort([&](USHORT port) {
    bound = socket->BindTo(port);
    return bound != SOCKERR_BAD_ADDRESS;  // in use
  });
  ASSERT_EQ(bound, 0);
  EXPECT_EQ(socket->GetLocalAddress()->port, wanted);
  peer.SendTo({9}, nettest::Ip("127.0.0.1"), wanted);
  EXPECT_TRUE(WaitFor([&] { return socket->PipeForTest().HeldCount() == 1; }));
  UDPSocket* other = static_cast<UDPSocket*>(udpSocketFactory->createServer(&owner, thread.Table(), nullptr));
  ASSERT_NE(other, nullptr);
  EXPECT_LT(other->BindTo(wanted), 0);  // in use
  EXPECT_NE(other->GetLastError(), 0);
  delete other;
}

}  // namespace
