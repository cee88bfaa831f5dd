// The proxy pipe's data operations and readiness events: to the proxy
// client when there is one and the connection is ours (not an incoming
// call), else straight through.
#include "chain/proxy_pipe.h"

int ProxyPipe::Close() { return Tunnel() != nullptr ? Tunnel()->Close() : Pipe::Close(); }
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

int ProxyPipe::ReadyToSend() { return Tunnel() != nullptr ? Tunnel()->ReadyToSend() : Pipe::ReadyToSend(); }
int ProxyPipe::ReadyToReceive() { return Tunnel() != nullptr ? Tunnel()->ReadyToReceive() : Pipe::ReadyToReceive(); }
