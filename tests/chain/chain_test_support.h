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
#include "core/timer_table.h"
#include "net/host_record.h"
#include "net/socket.h"
#include "platform/ke/ke.h"
#include "platform/ke/ob.h"

namespace chaintest {

using Bytes = std::vector<UCHAR>;

inline Bytes B(std::initializer_list<int> values) {
  Bytes b;
  for (int v : values) b.push_back(UCHAR(v));
  return b;
}
inline Bytes B(const std::string& text) { return Bytes(text.begin(), text.end()); }
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The socket below a proxy client or a pipe: segments fed by the test, each
// visible to one Receive or Peek at most, and every Send recorded.
class ScriptedSocket : public StreamSocket {
 public:
  explicit ScriptedSocket(StreamSocketEventSink* owner = nullptr) : StreamSocket(owner, nullptr) {}

  void Feed(const Bytes& segment) {
    if (!segment.empty()) segments.push_back(segment);
  }
  Bytes Unread() const {
    Bytes all;
    for (const Bytes& s : segments) all.insert(all.end(), s.begin(), s.end());
    return all;
  }

  std::deque<Bytes> segments;
  Bytes wire;
  std::vector<std::string> calls;  // connects, closes, aborts
  bool connected = false;
  int connectResult = 0;
  int sendLimit = -1;       // bytes taken per Send; -1 all
  int sendError = 0;        // a negative result for every Send
  int receiveError = 0;     // a negative result for every Receive and Peek
  int lastError = 0;
  int resolveResult = SOCKERR_FAILED;
  ULONG resolvedAddress = 0;  // host byte order; 0 answers with no address
  SocketAddress remote{23, 0x0A000005};

  int Send(const void* data, USHORT length) override {
    if (sendError) return sendError;
    int n = (sendLimit >= 0 && sendLimit < length) ? sendLimit : length;
    wire.insert(wire.end(), static_cast<const UCHAR*>(data), static_cast<const UCHAR*>(data) + n);
    return n;
  }
  int Peek(void* buffer, USHORT length) override {
    if (receiveError) return receiveError;
    if (segments.empty()) return 0;
    const Bytes& s = segments.front();
    size_t n = s.size() < length ? s.size() : length;
    if (buffer != nullptr) std::copy(s.begin(), s.begin() + n, static_cast<UCHAR*>(buffer));
    return int(n);
  }
  int Receive(void* buffer, USHORT length) override {
    int n = Peek(buffer, length);
    if (n > 0) {
      Bytes& s = segments.front();
      s.erase(s.begin(), s.begin() + n);
      if (s.empty()) segments.pop_front();
    }
    return n;
  }
  bool IsConnected() override { return connected; }
  int GetLastError() override { return lastError; }
  USHORT GetRemotePort() override { return remote.port; }
  SocketAddress* GetRemoteAddress() override { return &remote; }
  int ConnectTo(const char* host, USHORT port) override {
    calls.push_back("connect " + std::string(host) + ":" + std::to_string(port));
    return connectResult;
  }
  int ConnectToSync(const char* host, USHORT port, SocketAddress* out) override {
    calls.push_back("connectsync " + std::string(host) + ":" + std::to_string(port));
    if (out != nullptr) *out = remote;
    if (connectResult == 0) connected = true;
    return connectResult;
  }
  int Close() override {
    calls.push_back("close");
    connected = false;
    return 0;
  }
  int ConnectAbort() override {
    calls.push_back("abort");
    connected = false;
    return 0;
  }
  int ResolveName(NameResolveListener* listener, const char* host) override;
};

class ScriptedFactory : public SocketFactory {
 public:
  Socket* createServer(SocketEventSink* owner, TimerTable*, MutexHolder*) override {
    last = new ScriptedSocket(static_cast<StreamSocketEventSink*>(owner));
    return last;
  }
  ScriptedSocket* last = nullptr;
};

// What reaches the owner, as short texts: "opened:<status>", "closed:<status>",
// "debug:<text>", "recv", "send".
struct Owner : StreamSocketEventSink {
  std::mutex mu;
  std::vector<std::string> events;
  std::function<void()> onReceive;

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

// Answers at once: the configured result, or a record with the configured
// address (host byte order during the call, as the TCP socket hands it over).
inline int ScriptedSocket::ResolveName(NameResolveListener* listener, const char* host) {
  calls.push_back("resolve " + std::string(host));
  if (resolveResult != 0) return resolveResult;
  if (resolvedAddress == 0) {
    listener->NameResolved(11001, nullptr);
    return 0;
  }
  const ULONG addresses[2] = {resolvedAddress, 0};
  const char* names[2] = {host, nullptr};
  HostRecord record(addresses, names);
  std::memcpy(record.h_addr_list[0], &resolvedAddress, 4);
  listener->NameResolved(0, &record);
  return 0;
}

}  // namespace chaintest
