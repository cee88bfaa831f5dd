// The UDP socket's operations.
#include "net/udp_socket.h"

#include "platform/ke/pool.h"

namespace {
constexpr ULONG kTagDdk = 0x206B6444;  // "Ddk "
}

GlobalObject<UDPSocketFactory> udpSocketFactory;
namespace {
COMSTRAND_GLOBAL_ROW GlobalObjectRow udpSocketFactoryRow(GlobalRow::udpSocketFactory, [] { udpSocketFactory.Build(); });
}  // namespace

UDPSocket::UDPSocket(SocketEventSink* owner, TimerTable* table, MutexHolder* lock)
    : DatagramSocket(owner, lock), queue_(8, table), pipe_(this, &queue_) {
  pipe_.Open();
}

UDPSocket::~UDPSocket() = default;  // the pipe goes first (members in reverse), then the queue

void* UDPSocket::operator new(SIZE_T bytes) noexcept { return ExAllocatePoolWithTag(NonPagedPool, bytes, kTagDdk); }
void UDPSocket::operator delete(void* p) noexcept {
  if (p != nullptr) ExFreePoolWithTag(p, kTagDdk);
}

int UDPSocket::ReceiveNotify(bool receive, bool send) {
  Socket::ReceiveNotify(receive, send);
  pipe_.ReceiveNotify(receive, send);
  return 0;
}

int UDPSocket::CancelNotify(bool receive, bool send) {
  if (notifyFlags_ != 0) Socket::CancelNotify(receive, send);
  return 0;
}

int UDPSocket::Close() {
  lastError_ = 0;
  return 0;
}

int UDPSocket::BindTo(USHORT localPort) {
  lastError_ = 0;
  if (localPort == 0) {
    pipe_.SetEvents(true);
    return 0;
  }
  TA_IP_ADDRESS address;
  TdiInitIpAddress(&address, localPort, 0);
  NTSTATUS status = pipe_.bind(address);
  if (!NT_SUCCESS(status)) {
    lastError_ = NtStatusToWinsockError(status);
    return NtStatusToSocketError(status);
  }
  pipe_.SetEvents(true);
  TA_IP_ADDRESS bound;
  USHORT port = 0;
  ULONG ip = 0;
  if (NT_SUCCESS(pipe_.QueryAddress(&bound)) && TdiReadIpAddress(&bound, sizeof bound, &port, &ip)) {
    local_.port = port;
    local_.address = ip;
  }
  return 0;
}

int UDPSocket::Receive(void* buffer, USHORT length) { return ReceiveFrom(buffer, length, nullptr); }

int UDPSocket::Peek(void* buffer, USHORT length) {
  lastError_ = 0;
  return pipe_.peekFrom(buffer, length, nullptr);
}

int UDPSocket::SendTo(const void* data, USHORT length, const SocketAddress* destination) {
  lastError_ = 0;
  if (length == 0) return 0;
  return pipe_.sendTo(data, length, destination);
}

int UDPSocket::ReceiveFrom(void* buffer, USHORT length, SocketAddress* source) {
  lastError_ = 0;
  return pipe_.receiveFrom(buffer, length, source);
}

int UDPSocket::ReadyToSend() {
  NotifyReadyToSend();
  return 0;
}

int UDPSocket::ReadyToReceive() {
  NotifyReadyToReceive();
  return 0;
}

int UDPSocket::announceDebug(const char* text) { return owner_ != nullptr ? owner_->announceDebug(text) : 0; }

Socket* UDPSocketFactory::createServer(SocketEventSink* owner, TimerTable* timerTable, MutexHolder* lock) {
  UDPSocket* socket = new UDPSocket(owner, timerTable, lock);
  if (socket == nullptr) return nullptr;
  if (!socket->IsValid()) {
    delete socket;
    return nullptr;
  }
  return static_cast<DatagramSocket*>(socket);
}
