// The TCP socket's data operations, notifications and socket options.
#include "net/stream_socket_pipe.h"
#include "net/tcp_socket.h"
#include "net/tcp_socket_guard.h"

int TCPSocket::ReceiveNotify(bool receive, bool send) {
  if (!ActiveConnected()) return SOCKERR_NOT_OPEN;
  Socket::ReceiveNotify(receive, send);
  activePipe_->ReceiveNotify(receive, send);
  return 0;
}

int TCPSocket::CancelNotify(bool receive, bool send) {
  if (state_ != kConnected) return SOCKERR_NOT_OPEN;
  if (notifyFlags_ != 0) Socket::CancelNotify(receive, send);
  return 0;
}

int TCPSocket::Send(const void* data, USHORT length) {
  Guard guard(this, false);
  lastError_ = 0;
  if (!ActiveConnected()) return SOCKERR_NOT_OPEN;
  if (length == 0) {
    activePipe_->ReceiveNotify(false, true);
    return 0;
  }
  int written = activePipe_->Write(data, length);
  if (written < 0 || written > length) return NtStatusToSocketError(written);
  return written;
}

int TCPSocket::Receive2(void*, USHORT) {
  Guard guard(this, false);
  if (activePipe_ == nullptr) return SOCKERR_NOT_OPEN;
  lastError_ = 0;
  return 0;
}

int TCPSocket::Peek2(void*, USHORT) {
  Guard guard(this, false);
  if (activePipe_ == nullptr) return SOCKERR_NOT_OPEN;
  lastError_ = 0;
  return 0;
}

int TCPSocket::Receive(void* buffer, USHORT length) {
  Guard guard(this, false);
  if (activePipe_ == nullptr) return SOCKERR_NOT_OPEN;
  lastError_ = 0;
  return activePipe_->Read(buffer, length);
}

int TCPSocket::Peek(void* buffer, USHORT length) {
  Guard guard(this, false);
  if (activePipe_ == nullptr) return SOCKERR_NOT_OPEN;
  lastError_ = 0;
  return activePipe_->Peek(buffer, length);
}

int TCPSocket::SetReceiveBufferSize(int bytes) {
  if (!ActiveConnected()) return SOCKERR_NOT_OPEN;
  ULONG window = ULONG(bytes);
  activePipe_->setInformation(TCP_SOCKET_WINDOW, &window, sizeof window);
  return GetReceiveBufferSize();
}

int TCPSocket::SetKeepAlive(bool on) {
  if (!ActiveConnected()) return SOCKERR_NOT_OPEN;
  UCHAR value = on ? 1 : 0;
  return NtStatusToSocketError(activePipe_->setInformation(TCP_SOCKET_KEEPALIVE, &value, 1));
}

int TCPSocket::SetNagle(bool enable) {
  if (!ActiveConnected()) return SOCKERR_NOT_OPEN;
  UCHAR noDelay = enable ? 0 : 1;
  return NtStatusToSocketError(activePipe_->setInformation(TCP_SOCKET_NODELAY, &noDelay, 1));
}

int TCPSocket::GetReceiveCount() { return ActiveConnected() ? int(activePipe_->ReceiveCount()) : 0; }

bool TCPSocket::IsInbound() { return activePipe_ == listenerPipe_; }
