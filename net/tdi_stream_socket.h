// The TCP endpoint on the transport: an address object of its own, a
// connection endpoint associated with it (or with another endpoint's address
// object, to accept on a listening address), the connection state machine,
// and the transport's event handlers and completions, which run at
// DISPATCH_LEVEL and report through the virtual hooks.
//
// An endpoint is never freed with a request in flight: Shutdown, which every
// subclass destructor calls first, aborts the connection, closes the
// connection endpoint (which completes every request still pending) and
// waits until the last completion has returned.
#pragma once

#include <atomic>

#include "core/sync.h"
#include "platform/tdi/tdi.h"

class DNIKStreamSocket {
 public:
  enum ConnState : ULONG {
    CONN_IDLE = 0,
    CONN_OFFERING = 1,
    CONN_REQUESTING = 2,
    CONN_ACCEPTING = 3,
    CONN_ACTIVE = 4,
    CONN_BINDING = 5,
    CONN_GRACEFUL_DISC = 6,
    CONN_DISCONNECTING = 7,
  };

  // address null: any address, port 0; device null: "\Device\Tcp". A failed
  // construction leaves an endpoint without connection (HasEndpoint false).
  DNIKStreamSocket(const TA_IP_ADDRESS* address, ULONG requestCount, ULONG protocol, const char* device);
  virtual ~DNIKStreamSocket();
  DNIKStreamSocket(const DNIKStreamSocket&) = delete;
  DNIKStreamSocket& operator=(const DNIKStreamSocket&) = delete;

  // ---- hooks, in this order ------------------------------------------------
  // Registers (on) or clears (off) the disconnect, receive and expedited
  // receive handlers; off also stops listening. Any IRQL <= DISPATCH_LEVEL.
  virtual NTSTATUS SetEvents(bool on);
  // DISPATCH_LEVEL: a connection indication on a listening endpoint; may put
  // another endpoint into *connectionSocket.
  virtual bool OnConnect(LONG remoteAddressLength, PVOID remoteAddress, LONG optionsLength, PVOID options,
                         DNIKStreamSocket** connectionSocket) {
    return false;
  }
  // DISPATCH_LEVEL.
  virtual void OnDisconnect(LONG informationLength, PVOID information, bool abortive) {}
  // DISPATCH_LEVEL: bytes taken, or -1 to refuse them.
  virtual LONG OnReceive(ULONG indicated, PVOID data, ULONG available, PVOID* buffer, ULONG* length) { return 0; }
  // DISPATCH_LEVEL.
  virtual void OnReceiveComplete(NTSTATUS status, ULONG length, PVOID buffer) {}
  virtual void On_sendComplete(PVOID context, NTSTATUS status, ULONG_PTR information) {}
  virtual void On_connectComplete(NTSTATUS status, ULONG_PTR information) {}
  virtual void On_disconnectComplete(NTSTATUS status, ULONG_PTR information) {}
  virtual void On_recvComplete(PVOID buffer, NTSTATUS status, ULONG length) {}

  // ---- operations -------------------------------------------------------------
  // Registers or clears the connect handler. Any IRQL <= DISPATCH_LEVEL.
  NTSTATUS EnableListening(bool on);
  // PASSIVE_LEVEL. info names the peer.
  NTSTATUS connect(TDI_CONNECTION_INFORMATION* info, ULONG timeout);
  // PASSIVE_LEVEL; may wait for a connect completion. An orderly one waits
  // for the peer's close at most timeout ms (0: the one given to connect, and
  // the transport's default when that was 0 too), then the connection is
  // reset and reported as an abortive disconnect.
  NTSTATUS disconnect(bool abortive, ULONG timeout);
  // Any IRQL <= DISPATCH_LEVEL; only in CONN_ACTIVE. Every send ends in
  // exactly one On_sendComplete (every receive in one On_recvComplete): one
  // refused here (not active, no resources) or answered at once by the
  // transport has been reported before the call returns.
  NTSTATUS send(const void* data, ULONG length, PVOID context, ULONG flags);
  NTSTATUS receive(PVOID buffer, ULONG length, ULONG flags);
  // PASSIVE_LEVEL: associates the endpoint with other's address object, or
  // back with its own (null). Only from CONN_IDLE.
  bool bind(DNIKStreamSocket* other);
  // PASSIVE_LEVEL: a new address object of its own. Only from CONN_IDLE.
  bool bindAddress(const TA_IP_ADDRESS* address, ULONG protocol);
  NTSTATUS setInformation(ULONG id, const void* value, ULONG length);
  // Local address of the connection, or of the address object in use.
  NTSTATUS queryConnectionAddress(TA_IP_ADDRESS* out);
  NTSTATUS queryAddress(TA_IP_ADDRESS* out);

  bool HasEndpoint() const { return connection_ != nullptr; }
  bool HasAddress() const { return address_ != nullptr; }
  // The endpoint is associated with another endpoint's address object.
  bool Borrowing() const { return borrowed_ != nullptr; }
  // True once a connect or accept has used the endpoint.
  bool HasConnected() const { return connectionInfo_ != nullptr; }
  ULONG State() const { return state_; }
  ULONG RequestCount() const { return requestCount_; }
  // Requests issued and not yet completed (under the endpoint lock).
  ULONG InFlight();

  // The endpoint's lock, for subclasses that must change the connection
  // state together with their own (taken inside their own lock).
  KIRQL LockEndpoint();
  void UnlockEndpoint(KIRQL irql);
  void SetStateLocked(ULONG state) { state_ = state; }

 protected:
  // A reference counted with the requests in flight: Shutdown (and so the
  // destructor) waits until it is dropped. For work a subclass leaves that
  // must still find the endpoint. Any IRQL <= DISPATCH_LEVEL.
  void BeginRequest();
  void EndRequest();
  // Aborts the connection, clears the handlers and closes the endpoint;
  // returns when no request of it is in flight. PASSIVE_LEVEL. Subclass
  // destructors call it first, so that late completions still reach them.
  void Shutdown();

 private:
  struct Request;  // one request in flight

  static NTSTATUS ConnectEvent(PVOID eventContext, LONG remoteAddressLength, PVOID remoteAddress, LONG, PVOID,
                               LONG optionsLength, PVOID options, PVOID* connectionContext, TDI_REQUEST* accept);
  static NTSTATUS DisconnectEvent(PVOID eventContext, PVOID connectionContext, LONG, PVOID, LONG informationLength,
                                  PVOID information, ULONG flags);
  static NTSTATUS ReceiveEvent(PVOID eventContext, PVOID connectionContext, ULONG flags, ULONG indicated,
                               ULONG available, ULONG* taken, PVOID data, TDI_REQUEST* request);
  static void connect_complete(PVOID context, NTSTATUS status, ULONG_PTR information);
  static void disconnect_complete(PVOID context, NTSTATUS status, ULONG_PTR information);
  static void send_complete(PVOID context, NTSTATUS status, ULONG_PTR information);
  static void receive_complete(PVOID context, NTSTATUS status, ULONG_PTR information);
  static void ReceiveEvent_complete(PVOID context, NTSTATUS status, ULONG_PTR information);
  static void ConnectEvent_complete(PVOID context, NTSTATUS status, ULONG_PTR information);

  Request* allocRequest();
  void freeRequest(Request* r);
  bool AllocConnectionInfo();
  NTSTATUS IssueDisconnect(bool abortive, ULONG timeout);
  PTDI_ADDRESS_OBJECT AddressInUse() const { return borrowed_ ? borrowed_ : address_; }

  const char* device_;
  ULONG requestCount_;
  ULONG protocol_;
  PTDI_ADDRESS_OBJECT address_ = nullptr;
  PTDI_CONNECTION_OBJECT connection_ = nullptr;
  PTDI_ADDRESS_OBJECT borrowed_ = nullptr;

  std::atomic<ULONG> state_{CONN_IDLE};  // changed under the lock, read anywhere
  KSPIN_LOCK lock_;
  KEVENT connectEvent_;
  KEVENT drained_;  // set while no request is in flight
  ULONG inFlight_ = 0;
  struct ConnectionInformation {
    TDI_CONNECTION_INFORMATION info;
    TA_IP_ADDRESS address;
  };
  ConnectionInformation* connectionInfo_ = nullptr;
  ULONG timeout_ = 0;
  bool eventsRegistered_ = false;
  bool listening_ = false;
  bool waitingForConnect_ = false;
  bool connectCompleted_ = false;
  bool connectPending_ = false;
  bool shutDown_ = false;
  Request* freeList_ = nullptr;
  ULONG freeCount_ = 0;
};
