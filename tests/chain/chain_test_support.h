// Helpers of the connection-chain tests: a scripted inner socket (the test
// queues what the peer sends and reads back every byte the client sent), an
// owner and a notification sink that record what reaches them, and a worker
// thread that runs a timer table as a port's worker does.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "chain/notification.h"
#include "scripted_socket.h"
#include "core/timer_table.h"
#include "net/host_record.h"
#include "net/socket.h"
#include "platform/ke/ke.h"
#include "platform/ke/ob.h"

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

inline bool WaitFor(const std::function<bool()>& done, int ms = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A platform thread that runs a timer table; Run executes a call on it.
class Worker : public TimerClient {
 public:
  Worker() : TimerClient(&table_) {
    HANDLE h;
    EXPECT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Main, this), STATUS_SUCCESS);
    EXPECT_EQ(ObReferenceObjectByHandle(h, 0, *PsThreadType, KernelMode, reinterpret_cast<PVOID*>(&thread_), nullptr),
              STATUS_SUCCESS);
    ZwClose(h);
  }
  ~Worker() override {
    StopTimerLoop(table_, running_);
    KeWaitForSingleObject(thread_, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread_);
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
      table_.SetTimer(this, &kick_, 0, 0);
    }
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
  static void Main(PVOID self) {
    auto* w = static_cast<Worker*>(self);
    RunTimerLoop(w->table_, w->running_);
    PsTerminateSystemThread(STATUS_SUCCESS);
  }
  TimerTable table_;
  std::atomic<bool> running_{true};
  PKTHREAD thread_ = nullptr;
  std::mutex mu_;
  std::vector<std::function<void()>> work_;
  TimerSlot* kick_ = nullptr;
};

}  // namespace chaintest
