// The UDP socket: a DatagramSocket over an embedded datagram pipe on
// "\Device\Udp". The resolver sends its queries and receives the answers
// through one of these; udpSocketFactory makes them.
#pragma once

#include "core/global_objects.h"
#include "net/datagram_socket_pipe.h"

class UDPSocket : public DatagramSocket, private SocketEventSink {
 public:
  // Opens the endpoint on an ephemeral port; IsValid is false when that
  // failed. Events reach owner on table's thread.
  UDPSocket(SocketEventSink* owner, TimerTable* table, MutexHolder* lock);
  ~UDPSocket() override;

  // From non-paged pool with the tag "Ddk ".
  static void* operator new(SIZE_T bytes) noexcept;
  static void operator delete(void* p) noexcept;

  bool IsValid() const { return pipe_.IsOpen(); }

  int ReceiveNotify(bool receive, bool send) override;
  int CancelNotify(bool receive, bool send) override;
  int Close() override;
  // Port 0 enables the events on the endpoint opened at construction; any
  // other port reopens it on that port.
  int BindTo(USHORT localPort) override;
  int CancelBlockingCall() override { return SOCKERR_UNSUPPORTED; }
  // A datagram needs a destination.
  int Send(const void* data, USHORT length) override { return SOCKERR_UNSUPPORTED; }
  int Receive(void* buffer, USHORT length) override;
  int Peek(void* buffer, USHORT length) override;
  USHORT GetRemotePort() override { return remote_.port; }
  SocketAddress* GetRemoteAddress() override { return &remote_; }
  SocketAddress* GetLocalAddress() override { return &local_; }
  bool IsConnected() override { return true; }
  int GetLastError() override { return lastError_; }
  int SendTo(const void* data, USHORT length, const SocketAddress* destination) override;
  int ReceiveFrom(void* buffer, USHORT length, SocketAddress* source) override;

  // The pipe, for tests.
  KDatagramSocketPipe& PipeForTest() { return pipe_; }

 private:
  // The pipe's events, passed to the owner while a notify bit is set.
  int ReadyToSend() override;
  int ReadyToReceive() override;
  int announceDebug(const char* text) override;

  SocketAddress remote_;
  SocketAddress local_;
  int lastError_ = 0;
  ContextSwitchQueue queue_;
  KDatagramSocketPipe pipe_;
};

class UDPSocketFactory : public SocketFactory {
 public:
  // A new UDPSocket (its DatagramSocket), or null.
  Socket* createServer(SocketEventSink* owner, TimerTable* timerTable, MutexHolder* lock) override;
};

extern GlobalObject<UDPSocketFactory> udpSocketFactory;
