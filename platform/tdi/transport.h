// A transport behind a device name: the interface every transport of the
// stand-in implements (the Linux socket transports and the test transport),
// and the registry of device names.
#pragma once

#include "platform/tdi/tdi.h"

class TdiTransport;

struct TDI_ADDRESS_OBJECT {
  TdiTransport* transport;
};

struct TDI_CONNECTION_OBJECT {
  TdiTransport* transport;
};

class TdiTransport {
 public:
  virtual ~TdiTransport() = default;
  virtual NTSTATUS OpenAddress(const TA_IP_ADDRESS* address, PTDI_ADDRESS_OBJECT* out) = 0;
  virtual NTSTATUS CloseAddress(PTDI_ADDRESS_OBJECT address) = 0;
  virtual NTSTATUS OpenConnection(PVOID context, PTDI_CONNECTION_OBJECT* out) = 0;
  virtual NTSTATUS CloseConnection(PTDI_CONNECTION_OBJECT connection) = 0;
  virtual NTSTATUS Associate(PTDI_CONNECTION_OBJECT connection, PTDI_ADDRESS_OBJECT address) = 0;
  virtual NTSTATUS Disassociate(PTDI_CONNECTION_OBJECT connection) = 0;
  virtual NTSTATUS SetEventHandler(PTDI_ADDRESS_OBJECT address, LONG type, PVOID handler, PVOID context) = 0;
  virtual NTSTATUS Connect(PTDI_CONNECTION_OBJECT connection, const TDI_CONNECTION_INFORMATION* request,
                           TDI_CONNECTION_INFORMATION* returnInfo, PTDI_COMPLETION completion, PVOID context) = 0;
  virtual bool CancelConnect(PTDI_CONNECTION_OBJECT connection) = 0;
  // timeoutMs: how long an orderly close waits for the peer's (never 0).
  virtual NTSTATUS Disconnect(PTDI_CONNECTION_OBJECT connection, ULONG flags, ULONG timeoutMs,
                              PTDI_COMPLETION completion, PVOID context) = 0;
  virtual NTSTATUS Send(PTDI_CONNECTION_OBJECT connection, const void* data, ULONG length, PTDI_COMPLETION completion,
                        PVOID context) = 0;
  virtual NTSTATUS Receive(PTDI_CONNECTION_OBJECT connection, void* buffer, ULONG length, PTDI_COMPLETION completion,
                           PVOID context) = 0;
  virtual NTSTATUS SendDatagram(PTDI_ADDRESS_OBJECT address, const void* data, ULONG length,
                                const TDI_CONNECTION_INFORMATION* destination, PTDI_COMPLETION completion,
                                PVOID context) = 0;
  virtual NTSTATUS QueryAddress(PTDI_ADDRESS_OBJECT address, TA_IP_ADDRESS* out) = 0;
  virtual NTSTATUS QueryConnectionAddress(PTDI_CONNECTION_OBJECT connection, TA_IP_ADDRESS* out) = 0;
  virtual NTSTATUS SetInformation(PTDI_CONNECTION_OBJECT connection, ULONG id, const void* value, ULONG length) = 0;
};

// A transport brackets every callback it makes on its own thread with
// TdiBeginCallback and TdiEndCallback, and runs the work its callbacks left
// (TdiQueuePassiveWork) with TdiRunPassiveWork, at PASSIVE_LEVEL, with no
// lock of its own held, where its state may change under it (between
// objects it serves).
void TdiBeginCallback();
void TdiEndCallback();
void TdiRunPassiveWork();
// Whether TdiRunPassiveWork has anything to run on this thread.
bool TdiPassiveWorkQueued();

// Makes a transport reachable under a device name (a test transport, for
// example); null removes the name. "\Device\Tcp" and "\Device\Udp" are
// always there.
void TdiRegisterDevice(const char* name, TdiTransport* transport);
TdiTransport* TdiFindDevice(const char* name);

// The address that TCP address objects asked for on any address (0.0.0.0)
// are bound to: the host's choice of where inbound ports may be reached
// (host order; 0, the default, keeps any address).
void TdiSetListenAddress(ULONG address);
ULONG TdiListenAddress();
