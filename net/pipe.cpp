// Forwarding bodies of the pipe bases.
#include "net/pipe.h"

PipeBase::PipeBase(StreamSocketEventSink* owner, MutexHolder* lock) : StreamSocket(owner, lock) {}

PipeBase::~PipeBase() { delete lower_; }

void PipeBase::Lock() {
  if (lock_) {
    LockMutexObject(*lock_);
  } else if (lower_) {
    lower_->Lock();
  }
}

void PipeBase::Unlock() {
  if (lock_) {
    UnlockMutexObject(*lock_);
  } else if (lower_) {
    lower_->Unlock();
  }
}

// The flags follow the bottom socket's after every change.
int PipeBase::ReceiveNotify(bool receive, bool send) {
  if (!lower_) return SOCKERR_NO_MEMORY;
  int r = lower_->ReceiveNotify(receive, send);
  notifyFlags_ = lower_->NotifyFlags();
  return r;
}

int PipeBase::CancelNotify(bool receive, bool send) {
  if (!lower_) return SOCKERR_NO_MEMORY;
  int r = lower_->CancelNotify(receive, send);
  notifyFlags_ = lower_->NotifyFlags();
  return r;
}

#define FORWARD(call) return lower_ ? lower_->call : SOCKERR_NO_MEMORY

int PipeBase::Close() { FORWARD(Close()); }
int PipeBase::BindTo(USHORT localPort) { FORWARD(BindTo(localPort)); }
int PipeBase::CancelBlockingCall() { FORWARD(CancelBlockingCall()); }
int PipeBase::Send(const void* data, USHORT length) { FORWARD(Send(data, length)); }
int PipeBase::Receive2(void* descriptor, USHORT count) { FORWARD(Receive2(descriptor, count)); }
int PipeBase::Receive(void* buffer, USHORT length) { FORWARD(Receive(buffer, length)); }
int PipeBase::Peek2(void* descriptor, USHORT count) { FORWARD(Peek2(descriptor, count)); }
int PipeBase::Peek(void* buffer, USHORT length) { FORWARD(Peek(buffer, length)); }
USHORT PipeBase::GetRemotePort() { return lower_ ? lower_->GetRemotePort() : 0; }
SocketAddress* PipeBase::GetRemoteAddress() { return lower_ ? lower_->GetRemoteAddress() : nullptr; }
SocketAddress* PipeBase::GetLocalAddress() { return lower_ ? lower_->GetLocalAddress() : nullptr; }
bool PipeBase::IsConnected() { return lower_ ? lower_->IsConnected() : false; }
int PipeBase::GetLastError() { FORWARD(GetLastError()); }
const char* PipeBase::GetFailureText() { return lower_ ? lower_->GetFailureText() : nullptr; }
bool PipeBase::GetProxyRoute(ProxyRoute* route) { return lower_ ? lower_->GetProxyRoute(route) : false; }
int PipeBase::ResolveName(NameResolveListener* listener, const char* host) { FORWARD(ResolveName(listener, host)); }
SSLSecurity* PipeBase::GetSecurity() { return lower_ ? lower_->GetSecurity() : nullptr; }
StreamSocket* PipeBase::GetTransportSocket() { return lower_ ? lower_->GetTransportSocket() : nullptr; }

// Runs on the owner's thread: events from below pass while the flags are set.
int PipeBase::ReadyToSend() {
  if (notifyFlags_ != 0 && streamOwner_) return streamOwner_->ReadyToSend();
  return 0;
}

int PipeBase::ReadyToReceive() {
  if (notifyFlags_ != 0 && streamOwner_) return streamOwner_->ReadyToReceive();
  return 0;
}

int PipeBase::announceDebug(const char* text) { return streamOwner_ ? streamOwner_->announceDebug(text) : 0; }

Pipe::Pipe(StreamSocketEventSink* owner, SocketFactory* next, TimerTable* timerTable, MutexHolder* lock)
    : PipeBase(owner, lock) {
  if (next) lower_ = next->createStream(this, timerTable, lock);
}

int Pipe::ConnectTo(const char* host, USHORT port) { FORWARD(ConnectTo(host, port)); }
int Pipe::ConnectToSync(const char* host, USHORT port, SocketAddress* out) {
  FORWARD(ConnectToSync(host, port, out));
}
int Pipe::ConnectAbort() { FORWARD(ConnectAbort()); }
bool Pipe::IsConnecting() { return lower_ ? lower_->IsConnecting() : false; }
int Pipe::SetListener(TCPListener* listener) { FORWARD(SetListener(listener)); }
int Pipe::AcceptFrom(TCPListener* listener, const SocketAddress* local, const SocketAddress* remote,
                     void** connectionContext) {
  FORWARD(AcceptFrom(listener, local, remote, connectionContext));
}
int Pipe::GetReceiveBufferSize() { FORWARD(GetReceiveBufferSize()); }
int Pipe::SetReceiveBufferSize(int bytes) { FORWARD(SetReceiveBufferSize(bytes)); }
int Pipe::GetSendBufferSize() { FORWARD(GetSendBufferSize()); }
int Pipe::SetSendBufferSize(int bytes) { FORWARD(SetSendBufferSize(bytes)); }
int Pipe::SetKeepAlive(bool on) { FORWARD(SetKeepAlive(on)); }
int Pipe::GetReceiveCount() { FORWARD(GetReceiveCount()); }
int Pipe::SetNagle(bool enable) { FORWARD(SetNagle(enable)); }
bool Pipe::IsInbound() { return lower_ ? lower_->IsInbound() : false; }

int Pipe::ConnectionClosed(int status) { return streamOwner_ ? streamOwner_->ConnectionClosed(status) : 0; }
int Pipe::ConnectionOpened(int status, const SocketAddress* address, USHORT port) {
  return streamOwner_ ? streamOwner_->ConnectionOpened(status, address, port) : 0;
}
