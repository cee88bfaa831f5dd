// Helpers of the network tests: a timer table run by its own platform
// thread, polling with a deadline, Linux UDP peers on loopback, and running
// a test program inside a network namespace of its own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/timer_table.h"
#include "platform/ke/ke.h"
#include "platform/ke/ob.h"

namespace nettest {

inline bool WaitFor(const std::function<bool()>& pred, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A table run by its own platform thread, as every owner runs it.
class TableThread {
 public:
  TableThread() {
    HANDLE h;
    EXPECT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Run, this), STATUS_SUCCESS);
    EXPECT_EQ(ObReferenceObjectByHandle(h, 0, *PsThreadType, KernelMode, reinterpret_cast<PVOID*>(&thread_), nullptr),
              STATUS_SUCCESS);
    ZwClose(h);
  }
  ~TableThread() {
    StopTimerLoop(table, running_);
    KeWaitForSingleObject(thread_, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread_);
  }
  TimerTable table;

 private:
  static void Run(PVOID self) {
    auto* t = static_cast<TableThread*>(self);
    RunTimerLoop(t->table, t->running_);
    PsTerminateSystemThread(STATUS_SUCCESS);
  }
  std::atomic<bool> running_{true};
  PKTHREAD thread_ = nullptr;
};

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

// Runs the rest of the test program inside a new network namespace whose
// loopback is up: the program re-executes itself under unshare once. Call
// first thing in main (or from a global environment). Returns false when no
// namespace can be made (the caller then skips the tests that need one).
bool EnterOwnNetworkNamespace(int argc, char** argv);

}  // namespace nettest
