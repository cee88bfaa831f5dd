// The guard most TCP socket operations begin with (private to the socket's
// files).
#pragma once

#include "net/tcp_socket.h"

// Takes the owner's mutex; a counting guard also marks the socket busy for
// AcceptFrom.
class TCPSocket::Guard {
 public:
  Guard(TCPSocket* socket, bool counting) : socket_(socket), counting_(counting) {
    socket_->Lock();
    if (counting_) {
      socket_->spin_.Lock();
      ++socket_->busy_;
      socket_->spin_.Unlock();
    }
  }
  ~Guard() {
    if (counting_) {
      socket_->spin_.Lock();
      --socket_->busy_;
      socket_->spin_.Unlock();
    }
    socket_->Unlock();
  }

 private:
  TCPSocket* socket_;
  bool counting_;
};

