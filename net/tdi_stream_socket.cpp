// The TCP endpoint: state machine, transport event handlers and completions.
#include "net/tdi_stream_socket.h"

#include <cstring>

#include "platform/ke/pool.h"

namespace {

constexpr ULONG kDdkTag = PoolTag("Ddk ");

ULONG OsMajorVersion() {
  static const ULONG major = [] {
    ULONG m = 0;
    PsGetVersion(&m, nullptr, nullptr, nullptr);
    return m;
  }();
  return major;
}

}  // namespace

// One request in flight: its endpoint and the caller's context or buffer.
struct DNIKStreamSocket::Request {
  DNIKStreamSocket* endpoint;
  PVOID context;
  Request* next;
};

DNIKStreamSocket::DNIKStreamSocket(const TA_IP_ADDRESS* address, ULONG requestCount, ULONG protocol,
                                   const char* device)
    : device_(device ? device : "\\Device\\Tcp"), requestCount_(requestCount), protocol_(protocol) {
  KeInitializeSpinLock(&lock_);
  KeInitializeEvent(&connectEvent_, NotificationEvent, FALSE);
  KeInitializeEvent(&drained_, NotificationEvent, TRUE);
  OsMajorVersion();
  TA_IP_ADDRESS any;
  if (!address) {
    TdiInitIpAddress(&any, 0, 0);
    address = &any;
  }
  if (!NT_SUCCESS(TdiOpenAddress(device_, address, &address_))) {
    address_ = nullptr;
    return;
  }
  PTDI_CONNECTION_OBJECT c = nullptr;
  if (!NT_SUCCESS(TdiOpenConnection(device_, this, &c))) return;
  if (!NT_SUCCESS(TdiAssociateAddress(c, address_))) {
    TdiCloseConnection(c);
    return;
  }
  connection_ = c;
}

DNIKStreamSocket::~DNIKStreamSocket() {
  Shutdown();
  while (freeList_) {
    Request* r = freeList_;
    freeList_ = r->next;
    ExFreePoolWithTag(r, kDdkTag);
  }
}

void DNIKStreamSocket::Shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  if (address_) SetEvents(false);
  if (connection_) {
    // Closing the endpoint aborts its connection and completes every pending
    // request before it returns.
    TdiCloseConnection(connection_);
    connection_ = nullptr;
  }
  KeWaitForSingleObject(&drained_, Executive, KernelMode, FALSE, nullptr);
  if (connectionInfo_) {
    ExFreePoolWithTag(connectionInfo_, kDdkTag);
    connectionInfo_ = nullptr;
  }
  if (address_) {
    TdiCloseAddress(address_);
    address_ = nullptr;
  }
}

KIRQL DNIKStreamSocket::LockEndpoint() { return KeAcquireSpinLockRaiseToDpc(&lock_); }

void DNIKStreamSocket::UnlockEndpoint(KIRQL irql) { KeReleaseSpinLock(&lock_, irql); }

ULONG DNIKStreamSocket::InFlight() {
  KIRQL irql = LockEndpoint();
  ULONG n = inFlight_;
  UnlockEndpoint(irql);
  return n;
}

// Any IRQL <= DISPATCH_LEVEL; takes the endpoint lock.
void DNIKStreamSocket::BeginRequest() {
  KIRQL irql = LockEndpoint();
  if (inFlight_++ == 0) KeClearEvent(&drained_);
  UnlockEndpoint(irql);
}

void DNIKStreamSocket::EndRequest() {
  KIRQL irql = LockEndpoint();
  if (inFlight_ > 0 && --inFlight_ == 0) KeSetEvent(&drained_, 0, FALSE);
  UnlockEndpoint(irql);
}

DNIKStreamSocket::Request* DNIKStreamSocket::allocRequest() {
  KIRQL irql = LockEndpoint();
  Request* r = freeList_;
  if (r) {
    freeList_ = r->next;
    --freeCount_;
  }
  UnlockEndpoint(irql);
  if (!r) r = static_cast<Request*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Request), kDdkTag));
  return r;
}

void DNIKStreamSocket::freeRequest(Request* r) {
  KIRQL irql = LockEndpoint();
  if (freeCount_ < requestCount_) {
    r->next = freeList_;
    freeList_ = r;
    ++freeCount_;
    r = nullptr;
  }
  UnlockEndpoint(irql);
  if (r) ExFreePoolWithTag(r, kDdkTag);
}

bool DNIKStreamSocket::AllocConnectionInfo() {
  auto* ci = static_cast<ConnectionInformation*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(ConnectionInformation), kDdkTag));
  if (!ci) return false;
  std::memset(ci, 0, sizeof *ci);
  TdiInitIpAddress(&ci->address, 0, 0);
  ci->info.RemoteAddress = &ci->address;
  ci->info.RemoteAddressLength = sizeof ci->address;
  connectionInfo_ = ci;
  return true;
}

NTSTATUS DNIKStreamSocket::SetEvents(bool on) {
  eventsRegistered_ = on;
  if (!address_) return STATUS_INVALID_HANDLE;
  if (!on) {
    listening_ = false;
    TdiSetEventHandler(address_, TDI_EVENT_CONNECT, nullptr, nullptr);
  }
  NTSTATUS s =
      TdiSetEventHandler(address_, TDI_EVENT_DISCONNECT, on ? reinterpret_cast<PVOID>(&DisconnectEvent) : nullptr, this);
  s = TdiSetEventHandler(address_, TDI_EVENT_RECEIVE, on ? reinterpret_cast<PVOID>(&ReceiveEvent) : nullptr, this);
  s = TdiSetEventHandler(address_, TDI_EVENT_RECEIVE_EXPEDITED,
                         on ? reinterpret_cast<PVOID>(&ReceiveEvent) : nullptr, this);
  return s;
}

NTSTATUS DNIKStreamSocket::EnableListening(bool on) {
  listening_ = on;
  if (!address_) return STATUS_INVALID_HANDLE;
  return TdiSetEventHandler(address_, TDI_EVENT_CONNECT, on ? reinterpret_cast<PVOID>(&ConnectEvent) : nullptr, this);
}

// ---- connect ------------------------------------------------------------------------

NTSTATUS DNIKStreamSocket::connect(TDI_CONNECTION_INFORMATION* info, ULONG timeout) {
  waitingForConnect_ = false;
  connectCompleted_ = false;
  KIRQL irql = LockEndpoint();
  NTSTATUS failure = STATUS_SUCCESS;
  if (state_ != CONN_IDLE || !connection_) {
    failure = STATUS_INVALID_DEVICE_REQUEST;
  } else if (!connectionInfo_ && !AllocConnectionInfo()) {
    failure = STATUS_INSUFFICIENT_RESOURCES;
  }
  if (!NT_SUCCESS(failure)) {
    UnlockEndpoint(irql);
    On_connectComplete(failure, 0);
    return failure;
  }
  state_ = CONN_REQUESTING;
  connectPending_ = true;
  UnlockEndpoint(irql);
  KeClearEvent(&connectEvent_);
  timeout_ = timeout;
  BeginRequest();
  // Answered at once or not, the transport has run (or will run) the
  // completion, which sets the state and ends the request.
  return TdiConnect(connection_, info, &connectionInfo_->info, &connect_complete, this);
}

// DISPATCH_LEVEL (transport thread).
void DNIKStreamSocket::connect_complete(PVOID context, NTSTATUS status, ULONG_PTR information) {
  auto* self = static_cast<DNIKStreamSocket*>(context);
  KIRQL irql = self->LockEndpoint();
  if (self->waitingForConnect_) self->connectCompleted_ = true;
  self->connectPending_ = false;
  if (self->state_ == CONN_REQUESTING) {
    self->state_ = NT_SUCCESS(status) ? CONN_ACTIVE : CONN_IDLE;
    self->UnlockEndpoint(irql);
    self->On_connectComplete(status, information);
  } else {
    self->UnlockEndpoint(irql);
  }
  KeSetEvent(&self->connectEvent_, 0, FALSE);
  self->EndRequest();
}

// ---- disconnect ---------------------------------------------------------------------

// An orderly release waits for the peer's at most `timeout` ms (the
// transport's default when 0); then the transport resets the connection.
NTSTATUS DNIKStreamSocket::IssueDisconnect(bool abortive, ULONG timeout) {
  BeginRequest();
  return TdiDisconnect(connection_, abortive ? TDI_DISCONNECT_ABORT : TDI_DISCONNECT_RELEASE, timeout,
                       &disconnect_complete, this);
}

NTSTATUS DNIKStreamSocket::disconnect(bool abortive, ULONG timeout) {
  KIRQL irql = LockEndpoint();
  if (state_ == CONN_IDLE || !connection_) {
    UnlockEndpoint(irql);
    return STATUS_SUCCESS;
  }
  if (state_ == CONN_REQUESTING) {
    if (OsMajorVersion() > 5) {
      state_ = CONN_DISCONNECTING;
      UnlockEndpoint(irql);
      // The transport cancels only a connect whose completion has not begun,
      // so exactly one of the two paths below ends the request.
      if (TdiCancelConnect(connection_)) {
        irql = LockEndpoint();
        connectPending_ = false;
        state_ = CONN_IDLE;
        UnlockEndpoint(irql);
        KeSetEvent(&connectEvent_, 0, FALSE);
        EndRequest();  // the cancelled connect
        On_disconnectComplete(STATUS_SUCCESS, 0);
        return STATUS_SUCCESS;
      }
      irql = LockEndpoint();
      connectPending_ = false;
    }
    waitingForConnect_ = true;
    connectCompleted_ = false;
    abortive = true;
  }
  state_ = abortive ? CONN_DISCONNECTING : CONN_GRACEFUL_DISC;
  UnlockEndpoint(irql);
  NTSTATUS status = IssueDisconnect(abortive, timeout ? timeout : timeout_);
  irql = LockEndpoint();
  bool wait = waitingForConnect_ && !connectCompleted_;
  UnlockEndpoint(irql);
  if (wait) KeWaitForSingleObject(&connectEvent_, Executive, KernelMode, FALSE, nullptr);
  KeClearEvent(&connectEvent_);
  irql = LockEndpoint();
  waitingForConnect_ = false;
  UnlockEndpoint(irql);
  return status;
}

// DISPATCH_LEVEL (transport thread).
void DNIKStreamSocket::disconnect_complete(PVOID context, NTSTATUS status, ULONG_PTR information) {
  auto* self = static_cast<DNIKStreamSocket*>(context);
  KIRQL irql = self->LockEndpoint();
  if (self->state_ == CONN_GRACEFUL_DISC) {
    self->state_ = CONN_DISCONNECTING;  // our release is done; the peer's is awaited
    self->UnlockEndpoint(irql);
  } else if (self->state_ == CONN_DISCONNECTING) {
    self->state_ = CONN_IDLE;
    self->UnlockEndpoint(irql);
    self->On_disconnectComplete(status, information);
  } else {
    self->UnlockEndpoint(irql);
  }
  self->EndRequest();
}

// DISPATCH_LEVEL: the peer or the transport ended the connection.
NTSTATUS DNIKStreamSocket::DisconnectEvent(PVOID, PVOID connectionContext, LONG, PVOID, LONG informationLength,
                                           PVOID information, ULONG flags) {
  auto* self = static_cast<DNIKStreamSocket*>(connectionContext);
  if (!self || !self->AddressInUse()) return STATUS_SUCCESS;
  KIRQL irql = self->LockEndpoint();
  if (flags != TDI_DISCONNECT_RELEASE) {
    self->state_ = CONN_IDLE;
    self->UnlockEndpoint(irql);
    self->OnDisconnect(informationLength, information, true);
    self->On_disconnectComplete(STATUS_SUCCESS, 0);
    return STATUS_SUCCESS;
  }
  switch (self->state_) {
    case CONN_GRACEFUL_DISC:
      self->state_ = CONN_DISCONNECTING;  // the completion of our release finishes it
      self->UnlockEndpoint(irql);
      break;
    case CONN_DISCONNECTING:
      self->state_ = CONN_IDLE;
      self->UnlockEndpoint(irql);
      self->On_disconnectComplete(STATUS_SUCCESS, 0);
      break;
    case CONN_ACTIVE:
      self->state_ = CONN_DISCONNECTING;
      self->UnlockEndpoint(irql);
      self->IssueDisconnect(false, self->timeout_);
      self->OnDisconnect(informationLength, information, false);
      break;
    default:
      self->UnlockEndpoint(irql);
      break;
  }
  return STATUS_SUCCESS;
}

// ---- data -------------------------------------------------------------------------------

NTSTATUS DNIKStreamSocket::send(const void* data, ULONG length, PVOID context, ULONG flags) {
  KIRQL irql = LockEndpoint();
  bool active = state_ == CONN_ACTIVE && connection_;
  UnlockEndpoint(irql);
  if (!active) {
    // The connection ended after the caller's own check: the send still
    // reports through its completion, so the caller's buffer comes back.
    On_sendComplete(context, STATUS_CONNECTION_INVALID, 0);
    return STATUS_CONNECTION_INVALID;
  }
  Request* r = allocRequest();
  if (!r) {
    On_sendComplete(context, STATUS_INSUFFICIENT_RESOURCES, 0);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  r->endpoint = this;
  r->context = context;
  BeginRequest();
  // Every answer of the transport comes with its completion: a send done or
  // refused at once has been reported through send_complete already.
  return TdiSend(connection_, data, length, flags, &send_complete, r);
}

// DISPATCH_LEVEL (transport thread).
void DNIKStreamSocket::send_complete(PVOID context, NTSTATUS status, ULONG_PTR information) {
  auto* r = static_cast<Request*>(context);
  DNIKStreamSocket* self = r->endpoint;
  PVOID userContext = r->context;
  self->freeRequest(r);
  self->On_sendComplete(userContext, status, information);
  self->EndRequest();
}

NTSTATUS DNIKStreamSocket::receive(PVOID buffer, ULONG length, ULONG flags) {
  if (!connection_) return STATUS_CONNECTION_INVALID;
  Request* r = allocRequest();
  if (!r) {
    On_recvComplete(buffer, STATUS_INSUFFICIENT_RESOURCES, 0);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  r->endpoint = this;
  r->context = buffer;
  BeginRequest();
  return TdiReceive(connection_, buffer, length, flags, &receive_complete, r);
}

// DISPATCH_LEVEL (transport thread).
void DNIKStreamSocket::receive_complete(PVOID context, NTSTATUS status, ULONG_PTR information) {
  auto* r = static_cast<Request*>(context);
  DNIKStreamSocket* self = r->endpoint;
  PVOID buffer = r->context;
  self->freeRequest(r);
  self->On_recvComplete(buffer, status, static_cast<ULONG>(information));
  self->EndRequest();
}

// DISPATCH_LEVEL: data arrived on the connection.
NTSTATUS DNIKStreamSocket::ReceiveEvent(PVOID, PVOID connectionContext, ULONG flags, ULONG indicated,
                                        ULONG available, ULONG* taken, PVOID data, TDI_REQUEST* request) {
  auto* self = static_cast<DNIKStreamSocket*>(connectionContext);
  *taken = 0;
  if (!self || !self->AddressInUse()) return STATUS_DATA_NOT_ACCEPTED;
  PVOID buffer = nullptr;
  ULONG length = flags;
  LONG r = self->OnReceive(indicated, data, available, &buffer, &length);
  *taken = r > 0 ? static_cast<ULONG>(r) : 0;
  if (indicated < available && buffer && length) {
    if (length > available) length = available;
    Request* req = self->allocRequest();
    if (!req) {
      self->OnReceiveComplete(STATUS_INSUFFICIENT_RESOURCES, 0, nullptr);
      return STATUS_SUCCESS;
    }
    req->endpoint = self;
    req->context = buffer;
    self->BeginRequest();
    request->Connection = self->connection_;
    request->Buffer = buffer;
    request->Length = length;
    request->Completion = &ReceiveEvent_complete;
    request->Context = req;
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  return r == -1 ? STATUS_DATA_NOT_ACCEPTED : STATUS_SUCCESS;
}

void DNIKStreamSocket::ReceiveEvent_complete(PVOID context, NTSTATUS status, ULONG_PTR information) {
  auto* r = static_cast<Request*>(context);
  DNIKStreamSocket* self = r->endpoint;
  PVOID buffer = r->context;
  self->freeRequest(r);
  self->OnReceiveComplete(status, static_cast<ULONG>(information), buffer);
  self->EndRequest();
}

// ---- accept --------------------------------------------------------------------------------

// DISPATCH_LEVEL: a connection indication on the listening endpoint.
NTSTATUS DNIKStreamSocket::ConnectEvent(PVOID eventContext, LONG remoteAddressLength, PVOID remoteAddress, LONG,
                                        PVOID, LONG optionsLength, PVOID options, PVOID* connectionContext,
                                        TDI_REQUEST* accept) {
  auto* self = static_cast<DNIKStreamSocket*>(eventContext);
  KIRQL irql = self->LockEndpoint();
  if (self->state_ != CONN_IDLE) {
    self->UnlockEndpoint(irql);
    return STATUS_CONNECTION_REFUSED;
  }
  self->state_ = CONN_OFFERING;
  self->UnlockEndpoint(irql);

  DNIKStreamSocket* chosen = self;
  bool accepted = self->OnConnect(remoteAddressLength, remoteAddress, optionsLength, options, &chosen);
  if (!accepted || !chosen) {
    // Back to idle, the listening endpoint too, so that it keeps listening.
    for (DNIKStreamSocket* e : {chosen, self}) {
      if (!e) continue;
      irql = e->LockEndpoint();
      if (e->state_ == CONN_OFFERING) e->state_ = CONN_IDLE;
      e->UnlockEndpoint(irql);
    }
    return STATUS_CONNECTION_REFUSED;
  }
  if (chosen != self) {
    irql = self->LockEndpoint();
    self->state_ = CONN_IDLE;
    self->UnlockEndpoint(irql);
  }

  irql = chosen->LockEndpoint();
  if (chosen->state_ != CONN_OFFERING || !chosen->connection_) {
    chosen->UnlockEndpoint(irql);
    return STATUS_CONNECTION_REFUSED;
  }
  chosen->state_ = CONN_ACCEPTING;
  if (!chosen->connectionInfo_ && !chosen->AllocConnectionInfo()) {
    chosen->state_ = CONN_IDLE;
    chosen->UnlockEndpoint(irql);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (remoteAddress && remoteAddressLength >= static_cast<LONG>(sizeof(TA_IP_ADDRESS)))
    std::memcpy(&chosen->connectionInfo_->address, remoteAddress, sizeof(TA_IP_ADDRESS));
  chosen->UnlockEndpoint(irql);

  chosen->BeginRequest();
  *connectionContext = chosen;
  accept->Connection = chosen->connection_;
  accept->ReturnInformation = &chosen->connectionInfo_->info;
  accept->Completion = &ConnectEvent_complete;
  accept->Context = chosen;
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// DISPATCH_LEVEL (transport thread).
void DNIKStreamSocket::ConnectEvent_complete(PVOID context, NTSTATUS status, ULONG_PTR information) {
  auto* self = static_cast<DNIKStreamSocket*>(context);
  KIRQL irql = self->LockEndpoint();
  if (self->state_ == CONN_ACCEPTING) {
    self->state_ = NT_SUCCESS(status) ? CONN_ACTIVE : CONN_IDLE;
    self->UnlockEndpoint(irql);
    self->On_connectComplete(status, information);
  } else {
    self->UnlockEndpoint(irql);
  }
  self->EndRequest();
}

// ---- association -----------------------------------------------------------------------------

bool DNIKStreamSocket::bind(DNIKStreamSocket* other) {
  if (!connection_) return false;
  KIRQL irql = LockEndpoint();
  if (state_ != CONN_IDLE) {
    UnlockEndpoint(irql);
    return false;
  }
  state_ = CONN_BINDING;
  borrowed_ = other ? other->address_ : nullptr;
  UnlockEndpoint(irql);
  NTSTATUS s = TdiDisassociateAddress(connection_);
  bool ok = NT_SUCCESS(s) || s == STATUS_ADDRESS_NOT_ASSOCIATED;
  if (ok) ok = NT_SUCCESS(TdiAssociateAddress(connection_, AddressInUse()));
  irql = LockEndpoint();
  state_ = CONN_IDLE;
  UnlockEndpoint(irql);
  return ok;
}

bool DNIKStreamSocket::bindAddress(const TA_IP_ADDRESS* address, ULONG protocol) {
  if (!connection_) return false;
  KIRQL irql = LockEndpoint();
  if (state_ != CONN_IDLE) {
    UnlockEndpoint(irql);
    return false;
  }
  state_ = CONN_BINDING;
  UnlockEndpoint(irql);
  bool ok = false;
  if (address_) {
    bool events = eventsRegistered_, listening = listening_;
    SetEvents(false);
    NTSTATUS s = TdiDisassociateAddress(connection_);
    if (NT_SUCCESS(s) || s == STATUS_ADDRESS_NOT_ASSOCIATED) {
      TdiCloseAddress(address_);
      address_ = nullptr;
      borrowed_ = nullptr;
      protocol_ = protocol;
      if (NT_SUCCESS(TdiOpenAddress(device_, address, &address_)) &&
          NT_SUCCESS(TdiAssociateAddress(connection_, address_))) {
        ok = true;
        if (listening) EnableListening(true);
        if (events) SetEvents(true);
      }
    }
  }
  irql = LockEndpoint();
  state_ = CONN_IDLE;
  UnlockEndpoint(irql);
  return ok;
}

NTSTATUS DNIKStreamSocket::setInformation(ULONG id, const void* value, ULONG length) {
  if (!connection_) return STATUS_CONNECTION_INVALID;
  return TdiSetInformation(connection_, CO_TL_ENTITY, INFO_CLASS_PROTOCOL, INFO_TYPE_CONNECTION, id, value, length);
}

NTSTATUS DNIKStreamSocket::queryConnectionAddress(TA_IP_ADDRESS* out) {
  if (!connection_) return STATUS_CONNECTION_INVALID;
  return TdiQueryConnectionAddress(connection_, out);
}

NTSTATUS DNIKStreamSocket::queryAddress(TA_IP_ADDRESS* out) {
  PTDI_ADDRESS_OBJECT a = AddressInUse();
  if (!a) return STATUS_INVALID_HANDLE;
  return TdiQueryAddress(a, out);
}
