// A Telnet pipe that finds out for itself whether its peer speaks Telnet:
// it stays transparent until the first byte arrives and switches Telnet on
// only when that byte is IAC, telling its detection listener either way.
#pragma once

#include "redirector/telnet_pipe.h"

class MonitorTelnet : public TelnetPipe {
 public:
  MonitorTelnet(StreamSocketEventSink* owner, SocketFactory* next, TimerTable* timerTable, MutexHolder* lock,
                TelnetDetectionListener* listener = nullptr);

  void SetDetectionListener(TelnetDetectionListener* listener) { listener_ = listener; }
  bool Decided() const { return decided_; }

  // On the owner's thread, under its lock.
  int Receive(void* buffer, USHORT length) override;
  int ConnectToSync(const char* host, USHORT port, SocketAddress* out) override;
  int ConnectionOpened(int status, const SocketAddress* address, USHORT port) override;

 private:
  TelnetDetectionListener* listener_;
  bool decided_ = false;
};
