// The default bodies of the socket interfaces and the up-call helpers.
#include "net/socket.h"

void Socket::Lock() {
  if (lock_) LockMutexObject(*lock_);
}

void Socket::Unlock() {
  if (lock_) UnlockMutexObject(*lock_);
}

int Socket::ReceiveNotify(bool receive, bool send) {
  if (receive) notifyFlags_ |= kNotifyReceive;
  if (send) notifyFlags_ |= kNotifySend;
  return 1;
}

int Socket::CancelNotify(bool receive, bool send) {
  if (receive) notifyFlags_ &= ~kNotifyReceive;
  if (send) notifyFlags_ &= ~kNotifySend;
  return 1;
}

// Either kind of notification being wanted lets both events pass.
void Socket::NotifyReadyToSend() {
  if (notifyFlags_ != 0 && owner_) owner_->ReadyToSend();
}

void Socket::NotifyReadyToReceive() {
  if (notifyFlags_ != 0 && owner_) owner_->ReadyToReceive();
}

void StreamSocket::NotifyConnectionClosed(int status) {
  if (streamOwner_) streamOwner_->ConnectionClosed(status);
}

void StreamSocket::NotifyConnectionOpened(int status, const SocketAddress* address, USHORT port) {
  if (streamOwner_) streamOwner_->ConnectionOpened(status, address, port);
}
