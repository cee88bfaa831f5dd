// A deterministic transport for tests: it records every request and fires
// nothing by itself. The test completes requests and raises events in the
// order it chooses, on its own thread at DISPATCH_LEVEL, which reaches
// orderings a real network gives only by chance.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "platform/tdi/transport.h"

class TestTransport : public TdiTransport {
 public:
  struct Address;
  struct Connection;

  // Registers itself under the device name until it is destroyed.
  explicit TestTransport(const char* device);
  ~TestTransport() override;

  // The endpoint opened with this connection context, or null.
  Connection* ConnectionFor(const void* context);
  // The address object a connection is associated with.
  Address* AddressOf(Connection* c);

  // ---- completing requests (the oldest of its kind) -------------------------------
  bool ConnectPending(Connection* c) const;
  void CompleteConnect(Connection* c, NTSTATUS status);
  size_t DisconnectsPending(Connection* c) const;
  ULONG LastDisconnectFlags(Connection* c) const;
  // The time-out the last disconnect was given (the default when its caller gave none).
  ULONG LastDisconnectTimeout(Connection* c) const;
  void CompleteDisconnect(Connection* c, NTSTATUS status = STATUS_SUCCESS);
  size_t SendsPending(Connection* c) const;
  std::string SendData(Connection* c, size_t index = 0) const;
  void CompleteSend(Connection* c, NTSTATUS status = STATUS_SUCCESS);
  size_t ReceivesPending(Connection* c) const;
  void CompleteReceive(Connection* c, const std::string& data);
  bool AcceptPending(Connection* c) const;
  void CompleteAccept(Connection* c, NTSTATUS status);

  // ---- raising events ----------------------------------------------------------------
  // The receive event: returns the bytes taken.
  ULONG IndicateReceive(Connection* c, const std::string& data, ULONG available = 0);
  void IndicateDisconnect(Connection* c, ULONG flags);
  // The connect event of a listening address: true when a connection took it
  // (its accept is then pending on that connection).
  bool IndicateConnect(Address* a, USHORT port, ULONG ip);

  // The next CancelConnect completes the connect itself first (as if the
  // completion were already running) and answers false.
  bool cancelRacesCompletion = false;
  // While not STATUS_PENDING, sends and receives are not left pending: each
  // completes with this status inside the call (a successful one with all
  // its bytes; a receive then gets none) and the call answers it.
  NTSTATUS completeAtOnce = STATUS_PENDING;

  // ---- TdiTransport ---------------------------------------------------------------------
  NTSTATUS OpenAddress(const TA_IP_ADDRESS* address, PTDI_ADDRESS_OBJECT* out) override;
  NTSTATUS CloseAddress(PTDI_ADDRESS_OBJECT address) override;
  NTSTATUS OpenConnection(PVOID context, PTDI_CONNECTION_OBJECT* out) override;
  NTSTATUS CloseConnection(PTDI_CONNECTION_OBJECT connection) override;
  NTSTATUS Associate(PTDI_CONNECTION_OBJECT connection, PTDI_ADDRESS_OBJECT address) override;
  NTSTATUS Disassociate(PTDI_CONNECTION_OBJECT connection) override;
  NTSTATUS SetEventHandler(PTDI_ADDRESS_OBJECT address, LONG type, PVOID handler, PVOID context) override;
  NTSTATUS Connect(PTDI_CONNECTION_OBJECT connection, const TDI_CONNECTION_INFORMATION* request,
                   TDI_CONNECTION_INFORMATION* returnInfo, PTDI_COMPLETION completion, PVOID context) override;
  bool CancelConnect(PTDI_CONNECTION_OBJECT connection) override;
  NTSTATUS Disconnect(PTDI_CONNECTION_OBJECT connection, ULONG flags, ULONG timeoutMs,
                      PTDI_COMPLETION completion, PVOID context) override;
  NTSTATUS Send(PTDI_CONNECTION_OBJECT connection, const void* data, ULONG length, PTDI_COMPLETION completion,
                PVOID context) override;
  NTSTATUS Receive(PTDI_CONNECTION_OBJECT connection, void* buffer, ULONG length, PTDI_COMPLETION completion,
                   PVOID context) override;
  NTSTATUS SendDatagram(PTDI_ADDRESS_OBJECT address, const void* data, ULONG length,
                        const TDI_CONNECTION_INFORMATION* destination, PTDI_COMPLETION completion,
                        PVOID context) override;
  NTSTATUS QueryAddress(PTDI_ADDRESS_OBJECT address, TA_IP_ADDRESS* out) override;
  NTSTATUS QueryConnectionAddress(PTDI_CONNECTION_OBJECT connection, TA_IP_ADDRESS* out) override;
  NTSTATUS SetInformation(PTDI_CONNECTION_OBJECT connection, ULONG id, const void* value, ULONG length) override;

  struct Completion {
    PTDI_COMPLETION routine = nullptr;
    PVOID context = nullptr;
  };
  struct Address : TDI_ADDRESS_OBJECT {
    USHORT port = 0;
    PVOID handler[6] = {};
    PVOID context[6] = {};
  };
  struct Connection : TDI_CONNECTION_OBJECT {
    PVOID context = nullptr;
    Address* address = nullptr;
    bool connectPending = false;
    Completion connect;
    TDI_CONNECTION_INFORMATION* connectReturn = nullptr;
    USHORT remotePort = 0;
    ULONG remoteIp = 0;
    std::deque<std::pair<ULONG, Completion>> disconnects;
    std::deque<std::pair<std::string, Completion>> sends;
    struct Receive {
      UCHAR* buffer;
      ULONG length;
      Completion completion;
    };
    std::deque<Receive> receives;
    bool acceptPending = false;
    Completion accept;
    ULONG lastDisconnectFlags = 0;
    ULONG lastDisconnectTimeout = 0;
  };

 private:
  static void Fire(const Completion& c, NTSTATUS status, ULONG_PTR information);
  std::string device_;
  std::vector<Address*> addresses_;
  std::vector<Connection*> connections_;
  USHORT nextPort_ = 40000;
};
