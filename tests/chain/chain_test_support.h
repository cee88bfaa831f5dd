// Helpers of the connection-chain tests: a scripted inner socket (the test
// queues what the peer sends and reads back every byte the client sent), and
// an owner and a notification sink that record what reaches them. The worker
// thread, waits and loopback peers come from the shared test support.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "chain/notification.h"
#include "scripted_socket.h"
#include "net/host_record.h"
#include "net/socket.h"
#include "tests/support/loopback.h"
#include "tests/support/timer_thread.h"
#include "tests/support/wait.h"

namespace chaintest {

// What reaches the owner, as short texts: "opened:<status>", "closed:<status>",
// "debug:<text>", "recv", "send".
struct Owner : StreamSocketEventSink {
  std::mutex mu;
  std::vector<std::string> events;
  std::function<void()> onReceive;
  std::function<void()> onOpened;

  void Add(const std::string& e) {
    std::lock_guard<std::mutex> l(mu);
    events.push_back(e);
  }
  int ReadyToSend() override {
    Add("send");
    return 0;
  }
  int ReadyToReceive() override {
    Add("recv");
    if (onReceive) onReceive();
    return 0;
  }
  int announceDebug(const char* text) override {
    Add(std::string("debug:") + text);
    return 0;
  }
  int ConnectionOpened(int status, const SocketAddress*, USHORT) override {
    Add("opened:" + std::to_string(status));
    if (onOpened) onOpened();
    return 0;
  }
  int ConnectionClosed(int status) override {
    Add("closed:" + std::to_string(status));
    return 0;
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> l(mu);
    return events;
  }
  // Only the events of one kind ("opened", "debug", ...).
  std::vector<std::string> Only(const std::string& kind) {
    std::vector<std::string> out;
    for (const std::string& e : Get())
      if (e.rfind(kind + ":", 0) == 0) out.push_back(e.substr(kind.size() + 1));
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> l(mu);
    events.clear();
  }
};

// Notifications as "<code hex>/<value>/<text>".
struct Sink : NotificationSink {
  std::mutex mu;
  std::vector<std::string> records;
  void notify(const Notification* n) override {
    char line[256];
    std::snprintf(line, sizeof line, "%X/%d/%s", unsigned(n->code), int(n->value), n->text);
    std::lock_guard<std::mutex> l(mu);
    records.push_back(line);
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> l(mu);
    return records;
  }
  void Clear() {
    std::lock_guard<std::mutex> l(mu);
    records.clear();
  }
};

}  // namespace chaintest
