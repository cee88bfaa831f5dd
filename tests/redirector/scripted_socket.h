// A scripted lower socket for the Telnet pipe: the test queues what the peer
// sends (in segments, each one visible to a single Peek at most) and reads
// back every Send the pipe made, one entry per write.
#pragma once

#include <deque>
#include <vector>

#include "net/socket.h"

using Bytes = std::vector<UCHAR>;

class ScriptedSocket : public StreamSocket {
 public:
  explicit ScriptedSocket(StreamSocketEventSink* owner) : StreamSocket(owner, nullptr) {}

  // ---- the script ------------------------------------------------------------
  void Feed(const Bytes& segment) {
    if (!segment.empty()) segments.push_back(segment);
  }
  Bytes Wire() const {
    Bytes all;
    for (const Bytes& w : writes) all.insert(all.end(), w.begin(), w.end());
    return all;
  }
  size_t Pending() const {
    size_t n = 0;
    for (const Bytes& s : segments) n += s.size();
    return n;
  }

  std::deque<Bytes> segments;
  std::vector<Bytes> writes;
  bool connected = true;
  USHORT remotePort = 23;
  int sendLimit = -1;  // bytes taken per Send; -1 all
  int sendError = 0;   // a negative result for every Send
  int connectCalls = 0;

  // ---- StreamSocket ------------------------------------------------------------
  int Send(const void* data, USHORT length) override {
    if (sendError) return sendError;
    int n = (sendLimit >= 0 && sendLimit < length) ? sendLimit : length;
    if (n > 0) writes.emplace_back(static_cast<const UCHAR*>(data), static_cast<const UCHAR*>(data) + n);
    return n;
  }
  int Peek(void* buffer, USHORT length) override {
    if (segments.empty()) return 0;
    const Bytes& s = segments.front();
    size_t n = s.size() < length ? s.size() : length;
    std::copy(s.begin(), s.begin() + n, static_cast<UCHAR*>(buffer));
    return static_cast<int>(n);
  }
  int Receive(void* buffer, USHORT length) override {
    int n = Peek(buffer, length);
    Bytes& s = segments.front();
    if (n > 0) {
      s.erase(s.begin(), s.begin() + n);
      if (s.empty()) segments.pop_front();
    }
    return n;
  }
  bool IsConnected() override { return connected; }
  USHORT GetRemotePort() override { return remotePort; }
  int ConnectTo(const char*, USHORT) override {
    ++connectCalls;
    return 0;
  }
  int ConnectToSync(const char*, USHORT, SocketAddress* out) override {
    ++connectCalls;
    if (out) out->port = remotePort;
    return 0;
  }
};

class ScriptedFactory : public SocketFactory {
 public:
  Socket* createServer(SocketEventSink* owner, TimerTable*, MutexHolder*) override {
    last = new ScriptedSocket(static_cast<StreamSocketEventSink*>(owner));
    return last;
  }
  ScriptedSocket* last = nullptr;
};
