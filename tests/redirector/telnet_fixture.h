// A TelnetPipe over a scripted lower socket, connected to port 23, with an
// owner that records its events.
#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "redirector/telnet_pipe.h"
#include "tests/redirector/scripted_socket.h"

struct RecordingSink : StreamSocketEventSink {
  int readyToSend = 0;
  int opened = 0;
  int closed = 0;
  std::function<void()> onOpened;
  int ReadyToSend() override { return ++readyToSend, 0; }
  int ConnectionOpened(int status, const SocketAddress*, USHORT) override {
    ++opened;
    if (onOpened) onOpened();
    return 0;
  }
  int ConnectionClosed(int) override { return ++closed, 0; }
};

inline Bytes B(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<UCHAR>(x));
  return b;
}
inline Bytes S(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class TelnetFixture : public ::testing::Test {
 protected:
  template <typename P = TelnetPipe>
  P* Make() {
    auto* p = new P(&sink, &factory, nullptr, nullptr);
    owned.reset(p);
    lower = factory.last;
    return p;
  }
  void SetUp() override { pipe = Make(); }

  // The lower socket reports the connection; the pipe picks its mode.
  void Connect(USHORT port = 23) {
    SocketAddress a{port, 0x7F000001};
    lower->remotePort = port;
    owned->ConnectionOpened(0, &a, port);
    lower->writes.clear();
  }
  // Everything one Receive call returns.
  Bytes ReceiveOnce(USHORT size = 4096) {
    Bytes buf(size);
    int n = owned->Receive(buf.data(), size);
    EXPECT_GE(n, 0);
    buf.resize(n > 0 ? n : 0);
    return buf;
  }
  // Receive until nothing more comes.
  Bytes ReceiveAll() {
    Bytes all;
    for (int i = 0; i < 64; ++i) {
      Bytes got = ReceiveOnce();
      if (got.empty() && lower->Pending() == 0) break;
      all.insert(all.end(), got.begin(), got.end());
    }
    return all;
  }

  RecordingSink sink;
  ScriptedFactory factory;
  std::unique_ptr<TelnetPipe> owned;
  TelnetPipe* pipe = nullptr;
  ScriptedSocket* lower = nullptr;
};
