// Helpers of the name and datagram tests: dotted addresses and plain Linux
// UDP peers; the worker thread, waits, the network namespace and dnsmasq
// come from the shared test support.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

#include "core/timer_table.h"
#include "tests/support/dnsmasq.h"
#include "tests/support/network_namespace.h"
#include "tests/support/timer_thread.h"
#include "tests/support/wait.h"

namespace nettest {

inline ULONG Ip(const char* dotted) { return ntohl(inet_addr(dotted)); }

// A plain Linux UDP socket bound to address:port (port 0: any).
struct UdpPeer {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  USHORT port = 0;
  explicit UdpPeer(const char* address = "127.0.0.1", USHORT wanted = 0) {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = inet_addr(address);
    sa.sin_port = htons(wanted);
    bound = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UdpPeer() { close(fd); }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;
  bool bound = false;

  void SendTo(const std::vector<unsigned char>& data, ULONG address, USHORT toPort) const {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address);
    sa.sin_port = htons(toPort);
    sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  // One datagram, or empty after timeoutMs.
  std::vector<unsigned char> Receive(int timeoutMs = 5000, sockaddr_in* from = nullptr) const {
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<unsigned char> buffer(4096);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ssize_t n = recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
    if (from) *from = sa;
    buffer.resize(n > 0 ? size_t(n) : 0);
    return buffer;
  }
};

}  // namespace nettest
