#include "redirector/listen_registry.h"
#include "redirector/telnet_connection.h"

bool TelnetConnection::SetListenPort(ULONG port) {
  if (port > 65534) return false;
  if (RegisterListen(port) != 0) return false;
  listenPort_ = static_cast<USHORT>(port);
  listening_ = port != 0;
  return true;
}

int TelnetConnection::RegisterListen(ULONG port) {
  if (pipe_->IsConnected() || pipe_->IsConnecting()) {
    deferredListen_ = true;
    deferredListenPort_ = port;
    return 0;
  }
  deferredListen_ = false;
  deferredListenPort_ = 0;
  return listenRegistry->Register(pipe_->GetTransportSocket(), port);
}

int TelnetConnection::ApplyDeferredListen() {
  if (!deferredListen_) return 0;
  ULONG port = deferredListenPort_;
  deferredListen_ = false;
  deferredListenPort_ = 0;
  return listenRegistry->Register(pipe_->GetTransportSocket(), port);
}

void TelnetConnection::RefreshListen() {
  if (listenPort_ != 0) SetListenPort(listenPort_);
}
