// Telnet detection on the first received byte.
#include "redirector/monitor_telnet.h"

MonitorTelnet::MonitorTelnet(StreamSocketEventSink* owner, SocketFactory* next, TimerTable* timerTable,
                             MutexHolder* lock, TelnetDetectionListener* listener)
    : TelnetPipe(owner, next, timerTable, lock), listener_(listener) {}

int MonitorTelnet::Receive(void* buffer, USHORT length) {
  if (decided_) return TelnetPipe::Receive(buffer, length);
  if (lower_ == nullptr) return SOCKERR_NO_MEMORY;
  int r = lower_->Peek(buffer, length);
  if (r <= 0) return r;
  decided_ = true;
  if (static_cast<UCHAR*>(buffer)[0] == telnet::IAC) {
    EnableTelnet(true);
    ResetHandlers();
    if (listener_) listener_->TelnetDetected(true);
    return TelnetPipe::Receive(buffer, length);
  }
  SetTransparent();
  if (listener_) listener_->TelnetDetected(false);
  return lower_->Receive(buffer, length);
}

int MonitorTelnet::ConnectToSync(const char* host, USHORT port, SocketAddress* out) {
  decided_ = false;
  return TelnetPipe::ConnectToSync(host, port, out);
}

int MonitorTelnet::ConnectionOpened(int status, const SocketAddress* address, USHORT port) {
  decided_ = false;
  return TelnetPipe::ConnectionOpened(status, address, port);
}
