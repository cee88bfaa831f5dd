// The proxy pipe's data operations and readiness events: to the proxy
// client when there is one and the connection is ours (not an incoming
// call), else straight through; and what it tells of a connection (why it
// failed, the proxy it goes through).
#include "chain/proxy_pipe.h"

#include <cstdio>

int ProxyPipe::Close() {
  if (Tunnel() == nullptr) return Pipe::Close();
  int r = Tunnel()->Close();
  WatchHandshake();
  return r;
}
int ProxyPipe::Send(const void* data, USHORT length) {
  return Tunnel() != nullptr ? Tunnel()->Send(data, length) : Pipe::Send(data, length);
}
int ProxyPipe::Receive2(void* descriptor, USHORT count) {
  return Tunnel() != nullptr ? Tunnel()->Receive2(descriptor, count) : Pipe::Receive2(descriptor, count);
}
int ProxyPipe::Receive(void* buffer, USHORT length) {
  return Tunnel() != nullptr ? Tunnel()->Receive(buffer, length) : Pipe::Receive(buffer, length);
}
int ProxyPipe::Peek2(void* descriptor, USHORT count) {
  return Tunnel() != nullptr ? Tunnel()->Peek2(descriptor, count) : Pipe::Peek2(descriptor, count);
}
int ProxyPipe::Peek(void* buffer, USHORT length) {
  return Tunnel() != nullptr ? Tunnel()->Peek(buffer, length) : Pipe::Peek(buffer, length);
}
bool ProxyPipe::IsConnected() { return Tunnel() != nullptr ? Tunnel()->IsConnected() : Pipe::IsConnected(); }
bool ProxyPipe::IsConnecting() { return Tunnel() != nullptr ? Tunnel()->IsConnecting() : Pipe::IsConnecting(); }
int ProxyPipe::GetLastError() { return Tunnel() != nullptr ? Tunnel()->LastError() : Pipe::GetLastError(); }
const char* ProxyPipe::GetFailureText() {
  return Tunnel() != nullptr ? Tunnel()->FailureText() : Pipe::GetFailureText();
}

// The server as this pipe asked the proxy for it (its lookup's address, or
// the name when the lookup failed), not as the proxy's reply gives it.
bool ProxyPipe::GetProxyRoute(ProxyRoute* route) {
  if (Tunnel() == nullptr) return Pipe::GetProxyRoute(route);
  if (route == nullptr || !Tunnel()->IsConnected()) return false;
  *route = ProxyRoute{};
  Tunnel()->ProxyName(route->proxy, sizeof route->proxy);
  std::snprintf(route->server, sizeof route->server, "%.80s:%u", target_, unsigned(targetPort_));
  route->address.address = ProxyProtocol::ReadTargetAddress(target_);
  route->address.port = targetPort_;
  return true;
}

// The handshake moves on with the inner socket's readiness: once it is over,
// its timer goes.
int ProxyPipe::ReadyToSend() {
  if (Tunnel() == nullptr) return Pipe::ReadyToSend();
  int r = Tunnel()->ReadyToSend();
  if (handshakeTimer_ != nullptr) WatchHandshake();
  return r;
}
int ProxyPipe::ReadyToReceive() {
  if (Tunnel() == nullptr) return Pipe::ReadyToReceive();
  int r = Tunnel()->ReadyToReceive();
  if (handshakeTimer_ != nullptr) WatchHandshake();
  return r;
}
