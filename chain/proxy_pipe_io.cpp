// The proxy pipe's data operations and readiness events: to the proxy
// client when there is one, else straight through.
#include "chain/proxy_pipe.h"

int ProxyPipe::Close() { return client_ != nullptr ? client_->Close() : Pipe::Close(); }
int ProxyPipe::Send(const void* data, USHORT length) {
  return client_ != nullptr ? client_->Send(data, length) : Pipe::Send(data, length);
}
int ProxyPipe::Receive2(void* descriptor, USHORT count) {
  return client_ != nullptr ? client_->Receive2(descriptor, count) : Pipe::Receive2(descriptor, count);
}
int ProxyPipe::Receive(void* buffer, USHORT length) {
  return client_ != nullptr ? client_->Receive(buffer, length) : Pipe::Receive(buffer, length);
}
int ProxyPipe::Peek2(void* descriptor, USHORT count) {
  return client_ != nullptr ? client_->Peek2(descriptor, count) : Pipe::Peek2(descriptor, count);
}
int ProxyPipe::Peek(void* buffer, USHORT length) {
  return client_ != nullptr ? client_->Peek(buffer, length) : Pipe::Peek(buffer, length);
}
bool ProxyPipe::IsConnected() { return client_ != nullptr ? client_->IsConnected() : Pipe::IsConnected(); }
bool ProxyPipe::IsConnecting() { return client_ != nullptr ? client_->IsConnecting() : Pipe::IsConnecting(); }
int ProxyPipe::GetLastError() { return client_ != nullptr ? client_->LastError() : Pipe::GetLastError(); }

int ProxyPipe::ReadyToSend() { return client_ != nullptr ? client_->ReadyToSend() : Pipe::ReadyToSend(); }
int ProxyPipe::ReadyToReceive() { return client_ != nullptr ? client_->ReadyToReceive() : Pipe::ReadyToReceive(); }
