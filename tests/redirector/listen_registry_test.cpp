// The registry of shared inbound ports over real listeners on loopback, with
// connection sockets of the test's own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "redirector/listen_registry.h"
#include "tests/support/loopback.h"

namespace {

struct Client : StreamSocket {
  Client() : StreamSocket(nullptr, nullptr) {}
  int SetListener(TCPListener* l) override {
    listener = l;
    return refuse;
  }
  bool IsConnected() override { return connected; }
  TCPListener* listener = nullptr;
  int refuse = 0;
  bool connected = false;
};

// Registers client at a free port (another one when another test took it
// first; the registry answers a port in use with SOCKERR_NO_MEMORY).
ULONG RegisterOnAFreePort(ListenRegistry& registry, Client* client) {
  int registered = 1;
  ULONG port = testsupport::BindToFreePort([&](USHORT p) {
    registered = registry.Register(client, p);
    return registered != SOCKERR_NO_MEMORY;
  });
  EXPECT_EQ(registered, 0);
  return port;
}

TEST(ListenRegistry, SharesMovesAndRemovesRegistrations) {
  ListenRegistry registry;
  Client a, b;
  ULONG p1 = RegisterOnAFreePort(registry, &a);
  ASSERT_EQ(registry.Register(&b, p1), 0);
  EXPECT_EQ(registry.PortCount(), 1);
  ListenPort* port = registry.Find(p1);
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(a.listener, port->Listener());
  EXPECT_EQ(b.listener, port->Listener());
  // Callers go to the first free socket in the order of registration.
  EXPECT_EQ(port->IncomingConnection(nullptr, nullptr, nullptr), &a);
  a.connected = true;
  EXPECT_EQ(port->IncomingConnection(nullptr, nullptr, nullptr), &b);
  b.connected = true;
  EXPECT_EQ(port->IncomingConnection(nullptr, nullptr, nullptr), nullptr);

  EXPECT_EQ(registry.Register(&a, p1), 0);  // already there: nothing changes
  EXPECT_EQ(registry.PortCount(), 1);

  // b moves; a stays; then a moves too and p1's listener closes.
  ULONG p2 = RegisterOnAFreePort(registry, &b);
  EXPECT_EQ(registry.PortCount(), 2);
  EXPECT_NE(registry.Find(p1)->Listener()->Port(), 0);
  ASSERT_EQ(registry.Register(&a, p2), 0);
  EXPECT_EQ(registry.Find(p1) != nullptr ? registry.Find(p1)->Listener()->Port() : 0, 0);
  // The next registration sweeps the idle port away.
  EXPECT_EQ(registry.Register(&a, 0), 0);
  EXPECT_EQ(registry.Find(p1), nullptr);
  EXPECT_EQ(a.listener, nullptr);
  EXPECT_EQ(registry.Register(&b, 0), 0);
  EXPECT_EQ(registry.PortCount(), 0);

  Client never;
  EXPECT_EQ(registry.Register(&never, 0), 0);
}

TEST(ListenRegistry, RefusalsLeaveNothingRegistered) {
  ListenRegistry registry;
  // A TCP port another program holds.
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t len = sizeof sa;
  getsockname(holder, reinterpret_cast<sockaddr*>(&sa), &len);
  Client a;
  EXPECT_EQ(registry.Register(&a, ntohs(sa.sin_port)), SOCKERR_NO_MEMORY);
  EXPECT_EQ(registry.PortCount(), 0);
  close(holder);

  // A socket that refuses the listener.
  Client b;
  b.refuse = SOCKERR_ALREADY_OPEN;
  int refused = 0;
  testsupport::BindToFreePort([&](USHORT port) {
    refused = registry.Register(&b, port);
    return refused != SOCKERR_NO_MEMORY;  // the port was taken meanwhile
  });
  EXPECT_EQ(refused, SOCKERR_ALREADY_OPEN);
  EXPECT_EQ(registry.PortCount(), 0);
}

}  // namespace
