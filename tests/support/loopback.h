// Plain Linux peers on 127.0.0.1 with blocking sockets: a listener on an
// ephemeral port, a client connection, and whole-buffer reads and writes.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "tests/support/wait.h"

namespace testsupport {

// A listening socket on 127.0.0.1 at a port the system chose.
class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog = 64);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  // The next connection; blocks until one comes.
  int Accept();
  // The next connection, or -1 after ms without one.
  int Accept(int ms);
  // Stops listening; a later connect to the port is refused.
  void Close();

  int fd = -1;
  unsigned short port = 0;
};

// A TCP port held bound on every address with nobody listening: a connect
// to it, on any loopback address, is refused for as long as the object
// lives, and no other test can take the port meanwhile.
class RefusedPort {
 public:
  RefusedPort();
  ~RefusedPort();
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;

  int fd = -1;
  unsigned short port = 0;
};

// A loopback port that was free a moment ago. Something that binds it later
// may find it taken by another test meanwhile: bind through BindToFreePort.
unsigned short FreePort();

// Calls bind with ports that were free a moment ago until it answers true,
// moving to another port while it answers false: bind returns false only
// when the port was taken (by another test, between the choice and the
// bind), and true once bound or failed for any other reason, which the
// caller then checks. The port of the last call.
unsigned short BindToFreePort(const std::function<bool(unsigned short port)>& bind);

// A connected socket to 127.0.0.1:port, or -1 when refused.
int ConnectLoopback(unsigned short port, bool noDelay = false);

// Whether something accepts connections on 127.0.0.1:port now.
bool AcceptsConnections(unsigned short port);

// Whether a socket of this network namespace listens on TCP port `port` (any
// address), seen in /proc/net without connecting to it: for a peer that must
// not be disturbed by a probe connection.
bool Listening(unsigned short port);
// Until something listens on port; false after ms.
bool WaitForListener(unsigned short port, int ms = kGenerousWaitMs);

bool WriteAll(int fd, const std::string& data);

// n bytes, or fewer if the peer closed or failed first.
std::string ReadExactly(int fd, size_t n);

}  // namespace testsupport
