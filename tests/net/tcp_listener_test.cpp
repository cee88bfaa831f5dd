// The TCP listener over real loopback connections: a client in another
// process, listen errors, refusal when no socket is free, and a Close or a
// move to another port while an accepted connection is still open.
#include "net/tcp_listener.h"

#include <poll.h>

#include <atomic>

#include <cstdio>

#include "net/stream_socket_pipe.h"
#include "tests/net/net_fixture.h"

namespace {

using namespace nettest;
using namespace testsupport;

// The bottom of an inbound stack: hands the connection to its listener pipe.
struct AcceptSocket : StreamSocket {
  AcceptSocket() : StreamSocket(nullptr, nullptr) {}
  // Set by the test, read by the transport's thread.
  std::atomic<KStreamSocketPipe*> pipe{nullptr};
  std::atomic<bool> busy{false};
  int AcceptFrom(TCPListener* listener, const SocketAddress*, const SocketAddress* remote,
                 void** out) override {
    if (busy || !pipe) return STATUS_CONNECTION_ACTIVE;
    NTSTATUS s =
        pipe.load()->acceptConnectionFrom(listener->ListenSocket(), *remote, reinterpret_cast<DNIKStreamSocket**>(out));
    if (s == 0) busy = true;
    return s;
  }
};

struct Owner : TCPListenerOwner {
  StreamSocket* socket = nullptr;
  StreamSocket* IncomingConnection(TCPListener*, const SocketAddress*, const SocketAddress*) override {
    return socket;
  }
};

struct ListenerTest : ::testing::Test {
  TimerThread thread;
  Recorder rec;
  Owner owner;
  AcceptSocket socket;
  TCPListener* listener = tcpListenerFactory->create(&owner);
  std::vector<KStreamSocketPipe*> pipes;

  void SetUp() override {
    owner.socket = &socket;
    rec.onReceive = [this] {
      char buf[256];
      int n;
      for (auto* pipe : pipes) {
        while ((n = pipe->Read(buf, sizeof buf)) > 0) {
          std::lock_guard<std::mutex> l(rec.mu);
          rec.received.append(buf, static_cast<size_t>(n));
        }
      }
    };
  }
  void TearDown() override {
    thread.Run([this] {
      for (auto* p : pipes) delete p;
    });
    delete listener;
  }
  // A fresh listener pipe associated with the current listen socket.
  // Listens on a free port (another one when another test took it first).
  USHORT ListenOnAFreePort() {
    int listening = 1;
    USHORT port = testsupport::BindToFreePort([&](USHORT p) {
      listening = listener->Listen(p);
      return listening != SOCKERR_PORT_IN_USE;
    });
    EXPECT_EQ(listening, 0);
    return port;
  }
  void NewListenerPipe() {
    auto* pipe = new KStreamSocketPipe(&rec, thread.Table(), nullptr, 16, 6, nullptr);
    thread.Run([&] { pipes.push_back(pipe); });  // the client thread reads the list
    ASSERT_TRUE(pipe->bind(listener->ListenSocket()));
    socket.pipe = pipe;
    socket.busy = false;
  }
};

// True when a connection to port is accepted and stays up.
bool Accepted(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 200) == 0;  // no reset, no end of stream
}

TEST_F(ListenerTest, AcceptsAClientFromAnotherProcess) {
  USHORT port = ListenOnAFreePort();
  NewListenerPipe();
  char command[512];
  std::snprintf(command, sizeof command,
                "python3 -c \"import socket; s = socket.create_connection(('127.0.0.1', %u)); "
                "s.sendall(b'hello'); print(s.recv(16).decode())\"",
                port);
  FILE* child = popen(command, "r");
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(WaitFor([&] { return rec.Get(&Recorder::received) == "hello"; }));
  EXPECT_EQ(rec.Get(&Recorder::opened), 1);
  EXPECT_EQ(rec.Get(&Recorder::openStatus), 0);
  EXPECT_EQ(socket.pipe.load()->AcceptedFrom(), listener->ListenSocket());
  EXPECT_EQ(socket.pipe.load()->LocalAddress().port, port);
  EXPECT_EQ(listener->AcceptedCount(), 1);
  thread.Run([&] { EXPECT_EQ(socket.pipe.load()->Write("world", 5), 5); });
  char line[64] = {};
  ASSERT_NE(fgets(line, sizeof line, child), nullptr);
  EXPECT_STREQ(line, "world\n");
  pclose(child);
  ASSERT_TRUE(WaitFor([&] { return rec.Get(&Recorder::closed) == 1; }));
}

TEST_F(ListenerTest, ListenAndCloseResults) {
  EXPECT_EQ(listener->Close(), SOCKERR_NOT_OPEN);
  LoopbackListener taken;
  EXPECT_EQ(listener->Listen(taken.port), SOCKERR_PORT_IN_USE);
  USHORT port = ListenOnAFreePort();
  EXPECT_EQ(listener->Listen(port), SOCKERR_ALREADY_OPEN);
  EXPECT_EQ(listener->Close(), 0);
  EXPECT_EQ(ConnectLoopback(port), -1);  // an indication after Close is refused
}

TEST_F(ListenerTest, OneFreeSocketTakesOneConnection) {
  USHORT port = ListenOnAFreePort();
  NewListenerPipe();
  int first = ConnectLoopback(port);
  ASSERT_TRUE(WaitFor([&] { return rec.Get(&Recorder::opened) == 1; }));
  int second = ConnectLoopback(port);
  EXPECT_TRUE(Accepted(first));
  EXPECT_FALSE(Accepted(second));
  EXPECT_EQ(listener->AcceptedCount(), 1);
  close(first);
  if (second >= 0) close(second);
}

// Deliberate change: Close with a connection still open stops listening but
// keeps the connection's receive and disconnect events.
TEST_F(ListenerTest, CloseKeepsOpenConnectionsAlive) {
  USHORT port = ListenOnAFreePort();
  NewListenerPipe();
  int peer = ConnectLoopback(port);
  ASSERT_TRUE(WaitFor([&] { return rec.Get(&Recorder::opened) == 1; }));
  EXPECT_EQ(listener->Close(), 0);
  EXPECT_EQ(ConnectLoopback(port), -1);
  ASSERT_TRUE(WriteAll(peer, "after close"));
  EXPECT_TRUE(WaitFor([&] { return rec.Get(&Recorder::received) == "after close"; }));
  close(peer);
  EXPECT_TRUE(WaitFor([&] { return rec.Get(&Recorder::closed) == 1; }));

  // Listening again on the same port reuses the kept socket.
  TCPListenSocket* kept = listener->ListenSocket();
  EXPECT_EQ(listener->Listen(port), 0);
  EXPECT_EQ(listener->ListenSocket(), kept);
}

// Deliberate change: Listen on another port after such a Close listens on the
// new port, not on the old one.
TEST_F(ListenerTest, ListenOnAnotherPortLeavesTheOldOne) {
  USHORT oldPort = ListenOnAFreePort();
  NewListenerPipe();
  int peer = ConnectLoopback(oldPort);
  ASSERT_TRUE(WaitFor([&] { return rec.Get(&Recorder::opened) == 1; }));
  ASSERT_EQ(listener->Close(), 0);
  USHORT newPort = ListenOnAFreePort();
  EXPECT_EQ(ConnectLoopback(oldPort), -1);
  NewListenerPipe();
  int fresh = ConnectLoopback(newPort);
  EXPECT_TRUE(WaitFor([&] { return rec.Get(&Recorder::opened) == 2; }));
  EXPECT_TRUE(Accepted(fresh));
  // The first connection still works through the retired listen socket.
  ASSERT_TRUE(WriteAll(peer, "x"));
  EXPECT_TRUE(WaitFor([&] { return rec.Get(&Recorder::received).find('x') != std::string::npos; }));
  close(peer);
  close(fresh);
}

}  // namespace
