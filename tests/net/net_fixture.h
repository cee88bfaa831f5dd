// Shared helpers of the network tests: a client thread that runs a timer
// table, a recording stream client, and plain Linux peers on 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/timer_table.h"
#include "net/socket.h"

namespace nettest {

inline bool WaitFor(const std::function<bool()>& pred, int ms = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A thread that runs a timer table, as a port's worker does; Run executes a
// function on it and waits for it.
class ClientThread : public TimerClient {
 public:
  ClientThread() : TimerClient(&table_) {
    running_ = true;
    thread_ = std::thread([this] { RunTimerLoop(table_, running_); });
  }
  ~ClientThread() override {
    StopTimerLoop(table_, running_);
    thread_.join();
  }
  TimerTable* Table() { return &table_; }

  void Run(std::function<void()> fn) {
    std::promise<void> done;
    {
      std::lock_guard<std::mutex> l(mu_);
      work_.push_back([&] {
        fn();
        done.set_value();
      });
    }
    table_.SetTimer(this, &kick_, 0, 0);
    WakeTimerThread(this);
    done.get_future().wait();
  }

  ULONG timeoutExpired(TimerSlot*, ULONG) override {
    std::vector<std::function<void()>> work;
    {
      std::lock_guard<std::mutex> l(mu_);
      work.swap(work_);
    }
    for (auto& w : work) w();
    return 0;
  }

 private:
  TimerTable table_;
  std::atomic<bool> running_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::function<void()>> work_;
  TimerSlot* kick_ = nullptr;
};

// A listening peer on 127.0.0.1 with blocking sockets.
struct Server {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  USHORT port = 0;
  Server() {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(fd, 64);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~Server() { close(fd); }
  int Accept() { return accept(fd, nullptr, nullptr); }
};

inline USHORT FreePort() {
  Server s;
  return s.port;
}

inline int ConnectTo(USHORT port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

inline std::string ReadExactly(int fd, size_t n) {
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    ssize_t r = read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

inline std::string Pattern(size_t n, unsigned seed = 1) {
  std::string s(n, 0);
  unsigned x = seed * 2654435761u + 12345;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

// Records what a stream socket reports to its owner. Everything runs on the
// client thread; the test reads under mu.
struct Recorder : StreamSocketEventSink {
  std::mutex mu;
  std::vector<std::string> events;
  std::string received;
  int opened = 0, closed = 0;
  int openStatus = 1, closeStatus = 1;
  std::function<void()> onReceive, onSend;

  int ReadyToSend() override {
    if (onSend) onSend();
    return 0;
  }
  int ReadyToReceive() override {
    if (onReceive) onReceive();
    return 0;
  }
  int announceDebug(const char* text) override {
    std::lock_guard<std::mutex> l(mu);
    events.push_back(std::string("debug:") + text);
    return 0;
  }
  int ConnectionOpened(int status, const SocketAddress*, USHORT) override {
    std::lock_guard<std::mutex> l(mu);
    ++opened;
    openStatus = status;
    events.push_back("opened:" + std::to_string(status));
    return 0;
  }
  int ConnectionClosed(int status) override {
    std::lock_guard<std::mutex> l(mu);
    ++closed;
    closeStatus = status;
    events.push_back("closed:" + std::to_string(status));
    return 0;
  }
  template <typename T>
  T Get(T Recorder::*field) {
    std::lock_guard<std::mutex> l(mu);
    return this->*field;
  }
};

}  // namespace nettest
