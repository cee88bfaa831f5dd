// Fakes for the port session tests: a scripted transport socket under the
// connection's Telnet pipe (it records the connects and every write, and
// hands out what the test queues as the peer's bytes), its factory, a
// connection owner that records the events, and a timer table fired on the
// test's own thread under the manual clock (tests/support).
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "core/sync.h"
#include "core/timer_table.h"
#include "net/socket.h"
#include "platform/ke/clock.h"
#include "redirector/connection_owner.h"
#include "tests/support/manual_timers.h"

namespace sessiontest {

inline std::string Hex(ULONG v) {
  char b[16];
  std::snprintf(b, sizeof(b), "%lx", static_cast<unsigned long>(v));
  return b;
}

class FakeStream : public StreamSocket {
 public:
  explicit FakeStream(StreamSocketEventSink* owner) : StreamSocket(owner, nullptr) {}

  // ---- the script --------------------------------------------------------------------
  void Feed(const std::string& bytes) {
    if (!bytes.empty()) segments.push_back(bytes);
  }
  // The peer reports the connect's outcome.
  void Open(int result, ULONG address = 0x7F000001, USHORT port = 4000) {
    SocketAddress a{port, address};
    connecting = false;
    connected = result == 0;
    remotePort = port;
    NotifyConnectionOpened(result, &a, port);
  }
  void PeerClose(int status = 0) {
    connected = false;
    NotifyConnectionClosed(status);
  }

  std::deque<std::string> segments;
  std::string wire;
  std::vector<std::pair<std::string, USHORT>> connects;
  bool connected = false;
  bool connecting = false;
  int connectResult = 0;
  int sendLimit = -1;  // bytes taken per Send; -1 all
  int closes = 0;
  int listenerCalls = 0;
  TCPListener* listener = nullptr;
  USHORT remotePort = 0;
  bool inbound = false;
  int lastError = 0;
  const char* failureText = nullptr;  // a layer's own reason for a failed connect

  // ---- StreamSocket -----------------------------------------------------------------------
  int Send(const void* data, USHORT length) override {
    if (!connected) return SOCKERR_NOT_OPEN;
    int n = (sendLimit >= 0 && sendLimit < length) ? sendLimit : length;
    wire.append(static_cast<const char*>(data), static_cast<size_t>(n));
    return n;
  }
  int Receive(void* buffer, USHORT length) override {
    if (segments.empty()) return 0;
    std::string& s = segments.front();
    size_t n = s.size() < length ? s.size() : length;
    s.copy(static_cast<char*>(buffer), n);
    s.erase(0, n);
    if (s.empty()) segments.pop_front();
    return static_cast<int>(n);
  }
  int Peek(void* buffer, USHORT length) override {
    if (segments.empty()) return 0;
    const std::string& s = segments.front();
    size_t n = s.size() < length ? s.size() : length;
    s.copy(static_cast<char*>(buffer), n);
    return static_cast<int>(n);
  }
  bool IsConnected() override { return connected; }
  bool IsConnecting() override { return connecting; }
  USHORT GetRemotePort() override { return remotePort; }
  bool IsInbound() override { return inbound; }
  int GetLastError() override { return lastError; }
  const char* GetFailureText() override { return failureText; }
  int ConnectTo(const char* host, USHORT port) override {
    connects.push_back({host, port});
    if (connectResult == 0) connecting = true;
    return connectResult;
  }
  int ConnectAbort() override {
    connecting = false;
    return 0;
  }
  int Close() override {
    ++closes;
    connected = connecting = false;
    return 0;
  }
  int SetListener(TCPListener* l) override {
    ++listenerCalls;
    listener = l;
    return 0;
  }
};

class FakeFactory : public SocketFactory {
 public:
  Socket* createServer(SocketEventSink* owner, TimerTable*, MutexHolder*) override {
    last = new FakeStream(static_cast<StreamSocketEventSink*>(owner));
    all.push_back(last);
    return last;
  }
  FakeStream* last = nullptr;
  std::vector<FakeStream*> all;
};

// Records every event as a short text: "Closed 20004 1 WINSOCK: ...",
// "Failed 20004", "Negotiated", "Started 1", "Connected 0", "Log ...".
class RecordingOwner : public ConnectionOwner {
 public:
  void EngineReady(bool r) override { Add("EngineReady " + std::to_string(r)); }
  void ReportState(ULONG s) override { Add("State " + std::to_string(s)); }
  const char* GetPortName() override { return "COM9"; }
  void SessionStarted(ULONG f, ULONG, ULONG) override { Add("Started " + std::to_string(f)); }
  void SessionDetail1(ULONG) override {}
  void SessionDetail2(ULONG) override {}
  void BreakReceived() override { Add("Break"); }
  void ReportCommErrors(ULONG e) override { Add("CommErrors " + Hex(e)); }
  void ModemStateChanged(ULONG v, ULONG m) override { Add("Modem " + Hex(v) + " " + Hex(m)); }
  void ComPortControlNegotiated(bool n) override { Add("ComPort " + std::to_string(n)); }
  void RetryPending() override {}
  void RetryEnded() override {}
  void SessionNegotiated() override { Add("Negotiated"); }
  void SessionClosed(ULONG s, ULONG c, const char* t) override {
    Add("Closed " + Hex(s) + " " + std::to_string(c) + (t && *t ? std::string(" ") + t : ""));
  }
  void Spare14() override {}
  void SessionFailed(ULONG s) override { Add("Failed " + Hex(s)); }
  void ConnectionLost(int r) override { Add("Lost " + std::to_string(r)); }
  void SessionConnected(int r, SocketAddress) override { Add("Connected " + std::to_string(r)); }
  void SetNote(const char*) override {}
  void Spare19() override {}
  void DataReceived() override {
    Add("Data");
    if (onData) onData();
  }
  void RequestDrain() override { Add("Drain"); }
  void Log(const char* t) override { Add(std::string("Log ") + t); }

  bool Has(const std::string& e) const {
    for (auto& x : events)
      if (x == e) return true;
    return false;
  }
  // The events that begin with prefix, in order.
  std::vector<std::string> With(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& x : events)
      if (x.rfind(prefix, 0) == 0) out.push_back(x);
    return out;
  }
  std::vector<std::string> events;
  std::function<void()> onData;

 private:
  void Add(const std::string& e) { events.push_back(e); }
};

using testsupport::ManualTimers;

}  // namespace sessiontest
