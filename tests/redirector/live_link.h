// A Telnet pipe with COM Port Control over the real TCP socket to a peer on
// loopback, driven as a port drives it: a worker thread runs the timer table
// on which every socket event arrives, under the port's mutex. A tap between
// the Telnet pipe and the TCP socket keeps every raw byte received.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "core/timer_table.h"
#include "net/tcp_socket.h"
#include "redirector/com_port_option.h"
#include "tests/support/timer_thread.h"
#include "tests/support/wait.h"

using Bytes = std::vector<UCHAR>;

// Keeps what passes up through it.
class TapPipe : public Pipe {
 public:
  using Pipe::Pipe;
  int Receive(void* buffer, USHORT length) override {
    int n = Pipe::Receive(buffer, length);
    if (n > 0) {
      std::lock_guard<std::mutex> l(mu);
      raw.insert(raw.end(), static_cast<UCHAR*>(buffer), static_cast<UCHAR*>(buffer) + n);
    }
    return n;
  }
  std::mutex mu;
  Bytes raw;
};

class TapFactory : public SocketFactory {
 public:
  TapFactory() : SocketFactory(tcpSocketFactory.get()) {}
  Socket* createServer(SocketEventSink* owner, TimerTable* table, MutexHolder* lock) override {
    last = new TapPipe(static_cast<StreamSocketEventSink*>(owner), next_, table, lock);
    return static_cast<StreamSocket*>(last);
  }
  TapPipe* last = nullptr;
};

class LiveLink : public StreamSocketEventSink, public ComPortOwner, public ConnectionOwner {
 public:
  static constexpr ULONG kCts = 0x08, kCd = 0x10, kDsr = 0x20;

  LiveLink() {
    CreateMutexObject(mutex_);
    worker_.Run([this] {
      pipe = new TelnetPipe(this, &taps_, worker_.Table(), &mutex_);
      option = new ComPortOption(pipe, this);
    });
    tap = taps_.last;
  }
  ~LiveLink() override {
    worker_.Run([this] {
      pipe->Lock();
      pipe->Close();
      pipe->Unlock();
      delete option;
      delete pipe;
    });
    DestroyMutexObject(mutex_);
  }

  // Runs fn on the worker under the port's mutex.
  void Do(const std::function<void()>& fn) {
    worker_.Run([&] {
      pipe->Lock();
      fn();
      pipe->Unlock();
    });
  }

  bool Connect(unsigned short port, int ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      openStatus = 1;
      Do([&] { pipe->ConnectTo("127.0.0.1", port); });
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      testsupport::WaitFor([&] { return openStatus != 1; }, static_cast<int>(std::max<long long>(left.count(), 0)));
      if (openStatus == 0) return true;
      if (openStatus == 1) return false;  // no outcome before the deadline
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Queues data for the peer; sent as the pipe takes it.
  void Send(const Bytes& data) {
    Do([&] {
      outgoing.insert(outgoing.end(), data.begin(), data.end());
      Drain();
    });
  }

  Bytes Received() {
    std::lock_guard<std::mutex> l(mu);
    return received;
  }
  void ClearReceived() {
    std::lock_guard<std::mutex> l(mu);
    received.clear();
  }
  ULONG Lines() {
    std::lock_guard<std::mutex> l(mu);
    return lines;
  }

  // ---- the pipe's events, on the worker --------------------------------------
  int ConnectionOpened(int status, const SocketAddress*, USHORT) override {
    if (status == 0) {
      // As a connection with Telnet, binary mode and COM Port Control does.
      pipe->EnableTelnet(true);
      pipe->Hold();
      pipe->RequestDo(telnet::OPT_SGA);
      pipe->RequestWill(telnet::OPT_SGA);
      pipe->RequestDo(telnet::OPT_BINARY);
      pipe->RequestWill(telnet::OPT_BINARY);
      pipe->ReleaseHold();
      pipe->EnableTelnet(false);
      pipe->RequestWill(telnet::OPT_COM_PORT);
      pipe->RequestDo(telnet::OPT_COM_PORT);
      pipe->ReceiveNotify(true, true);
    }
    openStatus = status;
    return 0;
  }
  int ConnectionClosed(int) override { return closed = true, 0; }
  int ReadyToReceive() override {
    UCHAR buffer[4096];
    int n;
    while ((n = pipe->Receive(buffer, sizeof buffer)) > 0) {
      {
        std::lock_guard<std::mutex> l(mu);
        received.insert(received.end(), buffer, buffer + n);
      }
      if (echo) {
        outgoing.insert(outgoing.end(), buffer, buffer + n);
        Drain();
      }
    }
    return 0;
  }
  int ReadyToSend() override {
    Drain();
    return 0;
  }
  void Drain() {
    while (!outgoing.empty()) {
      USHORT n = static_cast<USHORT>(outgoing.size() < 32768 ? outgoing.size() : 32768);
      int r = pipe->Send(outgoing.data(), n);
      if (r <= 0) return;
      outgoing.erase(outgoing.begin(), outgoing.begin() + r);
    }
  }

  // ---- ComPortOwner ------------------------------------------------------------
  void ModemStateChanged(ULONG value, ULONG mask) override {
    std::lock_guard<std::mutex> l(mu);
    lines = (lines & ~mask) | (value & mask);
  }
  void ComPortControlNegotiated(bool n) override { negotiated = n ? 1 : 0; }
  const char* GetSignature() override { return "Comstrand Version 4 --- Zorvane"; }
  void FlowControlSuspended(bool) override {}
  void Log(const char*) override {}
  ConnectionOwner* GetOwner() override { return this; }

  // ---- ConnectionOwner -------------------------------------------------------------
  void BreakReceived() override { ++breaks; }
  void ReportCommErrors(ULONG) override {}
  void EngineReady(bool) override {}
  void ReportState(ULONG) override {}
  const char* GetPortName() override { return "COM7"; }
  void SessionStarted(ULONG, ULONG, ULONG) override {}
  void SessionDetail1(ULONG) override {}
  void SessionDetail2(ULONG) override {}
  void RetryPending() override {}
  void RetryEnded() override {}
  void SessionNegotiated() override {}
  void SessionClosed(ULONG, ULONG, const char*) override {}
  void Spare14() override {}
  void SessionFailed(ULONG) override {}
  void ConnectionLost(int) override {}
  void SessionConnected(int, SocketAddress) override {}
  void SetNote(const char*) override {}
  void Spare19() override {}
  void DataReceived() override {}
  void RequestDrain() override {}

  TelnetPipe* pipe = nullptr;
  ComPortOption* option = nullptr;
  TapPipe* tap = nullptr;
  std::atomic<int> openStatus{1};
  std::atomic<int> negotiated{-1};
  std::atomic<int> breaks{0};
  std::atomic<bool> closed{false};
  bool echo = false;  // worker only

 private:
  testsupport::TimerThread worker_;
  TapFactory taps_;
  MutexHolder mutex_ = nullptr;
  std::mutex mu;
  Bytes received;
  ULONG lines = 0;
  Bytes outgoing;  // worker only
};
