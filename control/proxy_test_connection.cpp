#include "control/proxy_test_connection.h"

ProxyTestConnection::ProxyTestConnection(SocketFactory* socketFactory) : tlsFactory_(socketFactory) {
  table_ = NewTimerTable();
  CreateMutexObject(mutex_);
}

ProxyTestConnection::~ProxyTestConnection() {
  close();
  DestroyMutexObject(mutex_);
  delete table_;
}

bool ProxyTestConnection::open(StreamSocketEventSink* runner) {
  if (table_ == nullptr || mutex_ == nullptr) return false;
  runner_ = runner;
  top_ = new TelnetPipe(this, &tlsFactory_, table_, &mutex_);
  if (top_ == nullptr) return false;
  top_->RegisterOption(this, kTelnetOption);
  // The session's steps time each attempt themselves (and report its end as
  // their own record): the proxy pipe's handshake limit stays out of it.
  if (ProxyPipe* proxy = Proxy()) proxy->SetHandshakeLimit(0);
  return true;
}

void ProxyTestConnection::close() {
  if (top_ == nullptr) return;
  LockMutexObject(mutex_);
  top_->UnregisterOption(this, kTelnetOption);
  delete top_;
  top_ = nullptr;
  UnlockMutexObject(mutex_);
}

SSLpipe* ProxyTestConnection::Tls() const {
  return top_ != nullptr ? dynamic_cast<SSLpipe*>(top_->Lower()) : nullptr;
}

ProxyPipe* ProxyTestConnection::Proxy() const {
  SSLpipe* tls = Tls();
  return tls != nullptr ? dynamic_cast<ProxyPipe*>(tls->Lower()) : nullptr;
}

void ProxyTestConnection::Discard() {
  if (top_ == nullptr) return;
  UCHAR sink[64];
  while (top_ != nullptr && top_->Receive(sink, sizeof sink) > 0) {
  }
}

int ProxyTestConnection::ReadyToReceive() {
  Discard();
  return 0;
}

int ProxyTestConnection::ConnectionClosed(int status) {
  if (runner_ != nullptr) runner_->ConnectionClosed(status);
  Discard();
  return 0;
}

int ProxyTestConnection::ConnectionOpened(int status, const SocketAddress* address, USHORT port) {
  if (runner_ != nullptr) runner_->ConnectionOpened(status, address, port);
  if (top_ != nullptr) top_->Close();
  return 0;
}

void ProxyTestConnection::OptionChanged(TelnetOptionHalf* half, ULONG command) {
  if (top_ != nullptr) top_->OptionChanged(half, command);
}
