// The test connection of a proxy session: its own timer table and mutex,
// and while open a stack of Telnet pipe, TLS pipe, proxy pipe and TCP
// socket made through the session's socket factory. It reads and discards
// whatever arrives, hands the connection events to the session's step
// runner and closes the stack once a connection attempt has ended.
#pragma once

#include "chain/proxy_pipe.h"
#include "chain/ssl_pipe.h"
#include "core/timer_table.h"
#include "redirector/telnet_pipe.h"

class ProxyTestConnection : public StreamSocketEventSink, public TelnetOptionHandler {
 public:
  static constexpr ULONG kTelnetOption = 64;

  explicit ProxyTestConnection(SocketFactory* socketFactory);
  ~ProxyTestConnection() override;

  // False when there is no table, mutex or memory for the stack.
  bool open(StreamSocketEventSink* runner);
  void close();

  TimerTable* Table() const { return table_; }
  MutexHolder* Mutex() { return &mutex_; }
  TelnetPipe* Top() const { return top_; }
  // The pipe below the top one, when it is the TLS pipe.
  SSLpipe* Tls() const;
  // The pipe below the TLS pipe, when it is the proxy pipe.
  ProxyPipe* Proxy() const;

  // ---- StreamSocketEventSink ------------------------------------------------
  int ReadyToReceive() override;
  int ConnectionClosed(int status) override;
  int ConnectionOpened(int status, const SocketAddress* address, USHORT port) override;

  // ---- TelnetOptionHandler ---------------------------------------------------
  void OptionChanged(TelnetOptionHalf* half, ULONG command) override;
  void Subnegotiation(ULONG, UCHAR*, ULONG) override {}
  void Reset() override {}

 private:
  void Discard();

  SSLSocketFactory tlsFactory_;
  TimerTable* table_ = nullptr;
  MutexHolder mutex_ = nullptr;
  TelnetPipe* top_ = nullptr;
  StreamSocketEventSink* runner_ = nullptr;
};
