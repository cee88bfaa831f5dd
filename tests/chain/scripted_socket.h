// A scripted socket below a proxy client or a pipe, for the tests and the
// fuzz targets: the test queues what the peer sends (each segment visible to
// one Receive or Peek at most) and reads back every byte sent.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "net/host_record.h"
#include "net/socket.h"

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
  int openedInConnect = 0;  // a failure reported to the owner before ConnectTo returns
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
    if (openedInConnect != 0 && streamOwner_ != nullptr) {
      SocketAddress none;
      streamOwner_->ConnectionOpened(openedInConnect, &none, 0);
    }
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
