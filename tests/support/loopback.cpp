// Loopback peers over plain Linux sockets.
#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace testsupport {

namespace {

// Port 0 in the result asks the kernel, at bind, to choose a free ephemeral port.
sockaddr_in Loopback(unsigned short port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

}  // namespace

LoopbackListener::LoopbackListener(int backlog) : fd(socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in sa = Loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  listen(fd, backlog);
  socklen_t len = sizeof sa;
  // The bind asked for port 0, so the number chosen is known only by asking the socket;
  // getsockname overwrites sa with the real address, and port is taken from it in host byte order.
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
}

LoopbackListener::~LoopbackListener() { Close(); }

int LoopbackListener::Accept() { return accept(fd, nullptr, nullptr); }

int LoopbackListener::Accept(int ms) {
  pollfd p{fd, POLLIN, 0};
  // poll answers 0 when ms run out and -1 on an error; both become -1 here, so accept is reached
  // only after poll has reported an event.
  if (poll(&p, 1, ms) <= 0) return -1;
  return accept(fd, nullptr, nullptr);
}

void LoopbackListener::Close() {
  if (fd >= 0) close(fd);
  // With fd at -1 a second Close, such as the destructor's after an explicit one, does nothing;
  // otherwise it could close an unrelated descriptor that had been given the same number.
  fd = -1;
}

RefusedPort::RefusedPort() {
  fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
}

RefusedPort::~RefusedPort() {
  if (fd >= 0) close(fd);
}

unsigned short FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa = Loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  // Closing gives the port up before the caller has it, so the number is a candidate and not a
  // reservation.
  close(fd);
  return ntohs(sa.sin_port);
}

unsigned short BindToFreePort(const std::function<bool(unsigned short port)>& bind) {
  unsigned short port = FreePort();
  // The bound is tested before bind is called, so bind runs at most 99 times, and each false
  // answer draws a new candidate.
  for (int attempt = 1; attempt < 100 && !bind(port); ++attempt) port = FreePort();
  return port;
}

int ConnectLoopback(unsigned short port, bool noDelay) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa = Loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  // TCP_NODELAY turns Nagle's algorithm off, so small writes leave at once instead of waiting for
  // earlier data to be acknowledged.
  if (noDelay) {
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  return fd;
}

bool AcceptsConnections(unsigned short port) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool Listening(unsigned short port) {
  // A listener on an IPv6 socket appears in the tcp6 table alone, even when it also takes IPv4
  // connections, so both tables are read.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    FILE* f = std::fopen(table, "r");
    if (f == nullptr) continue;
    char line[512];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f) != nullptr) {
      // "  0: 0100007F:1F90 00000000:0000 0A ...": local address:port, remote, state (0A: listening).
      char local[64], remote[64];
      unsigned state = 0;
      // The table's heading line has no leading number, fails the match and is skipped like a
      // socket in another state.
      if (std::sscanf(line, " %*u: %63s %63s %x", local, remote, &state) != 3 || state != 0x0A) continue;
      // The port is the hexadecimal text after the last colon: 0100007F:1F90 gives 1F90, which is
      // 8080.
      const char* colon = std::strrchr(local, ':');
      found = colon != nullptr && std::strtoul(colon + 1, nullptr, 16) == port;
    }
    std::fclose(f);
    if (found) return true;
  }
  return false;
}

bool WaitForListener(unsigned short port, int ms) {
  return WaitFor([port] { return Listening(port); }, ms);
}

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // write may take fewer bytes than offered, so the next round goes on from done.
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string ReadExactly(int fd, size_t n) {
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    // The read is capped at what is still missing, so bytes beyond n stay in the socket for the
    // next call. For n = 100000 the first read asks for 65536 and, if that comes in full, the
    // second for 34464.
    ssize_t r = read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

}  // namespace testsupport
