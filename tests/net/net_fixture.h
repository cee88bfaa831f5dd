// Shared helpers of the stream socket tests: a recording stream client and
// test patterns; the worker thread, waits and loopback peers come from the
// shared test support.
#pragma once

#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "net/socket.h"
#include "tests/support/loopback.h"
#include "tests/support/timer_thread.h"
#include "tests/support/wait.h"

namespace nettest {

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
