// The interfaces through which a port's UART and its redirector publish
// status to user-mode tools: PortActivity (open, line state, data flowing)
// and ConnectionInfo (the network connection). Each change raises an event
// code towards the table's status clients. The base operations do nothing.
#pragma once

#include "core/port_activity.h"
#include "platform/ke/ntdef.h"

struct SocketAddress;

class ConnectionInfo {
 public:
  virtual ~ConnectionInfo() = default;
  virtual int Begin(const char* text) { return 0; }
  virtual int SetNumbers(ULONG a, ULONG b, ULONG c) { return 0; }
  virtual int SetNumber2(ULONG a) { return 0; }
  virtual int SetNumber3(ULONG a) { return 0; }
  virtual int SetComPortControl(bool negotiated) { return 0; }
  virtual int SetCipher(ULONG bits, const char* name) { return 0; }
  virtual int MarkDisconnected(ULONG status) { return 0; }
  virtual int SetConnectResult(ULONG status, const SocketAddress* address) { return 0; }
  virtual int Reserved9() { return 0; }
  virtual int Reserved10() { return 0; }
  virtual int MarkConnected() { return 0; }
  virtual int SetClosed(ULONG code, const char* message) { return 0; }
  virtual int SetTexts(const char* name, const char* detail) { return 0; }
  virtual int SetState(ULONG state) { return 0; }
  virtual int Reset() { return 0; }
  virtual int SetNote(const char* text) { return 0; }
  virtual int SetDetails(ULONG flag, const char* shortText, ULONG number, const char* longText) { return 0; }
};

// What a writer reads from the object it reports on: the port's name
// ("COM12"; empty when unknown) and, for the UART, its line-state word.
class PortNameSource {
 public:
  virtual ~PortNameSource() = default;
  virtual const char* StatusPortName() = 0;
  virtual ULONG StatusLineState() { return 0; }
};

class PortActivityWriter;
class ConnectionInfoWriter;

// The event sinks of the two tables: the status client lists.
class PortActivityEventSink {
 public:
  virtual ~PortActivityEventSink() = default;
  virtual void NotifyAll(PortActivityWriter* writer, LONG portIndex) = 0;
};

class ConnectionInfoEventSink {
 public:
  virtual ~ConnectionInfoEventSink() = default;
  virtual void NotifyAll(ConnectionInfoWriter* writer, LONG portIndex, ULONG code) = 0;
};
