// The deterministic test transport.
#include "platform/tdi/test_transport.h"

#include <algorithm>
#include <cstring>

namespace {

// Runs fn at DISPATCH_LEVEL, as a transport callback would, with the test's
// thread as the transport's own: work the callback leaves runs afterwards.
template <typename F>
void AtDispatch(F fn) {
  // TdiQueuePassiveWork accepts a routine only from within a transport callback, so the bracket
  // must be open before fn runs; without it the callback would be told to use a thread of its own.
  TdiBeginCallback();
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  fn();
  KeLowerIrql(old);
  TdiEndCallback();
  // Comes last, after the old IRQL is restored and the bracket is closed, because the routines
  // left behind expect PASSIVE_LEVEL.
  TdiRunPassiveWork();
}

}  // namespace

TestTransport::TestTransport(const char* device) : device_(device) { TdiRegisterDevice(device, this); }

TestTransport::~TestTransport() {
  // The name is removed before the objects are freed, so that no lookup by name reaches a
  // transport that is being torn down.
  TdiRegisterDevice(device_.c_str(), nullptr);
  // Objects still open are freed without running their completions; only CloseConnection completes
  // pending requests as cancelled.
  for (auto* a : addresses_) delete a;
  for (auto* c : connections_) delete c;
}

// Every completion goes through here; a null routine is skipped. The routine may call back into
// the transport, so the Complete methods update the connection's state first and do not touch the
// connection afterwards.
void TestTransport::Fire(const Completion& c, NTSTATUS status, ULONG_PTR information) {
  if (c.routine) AtDispatch([&] { c.routine(c.context, status, information); });
}

// Compares context pointers, not what they point to; if two endpoints share a context, the one
// opened first is found.
TestTransport::Connection* TestTransport::ConnectionFor(const void* context) {
  for (auto* c : connections_)
    if (c->context == context) return c;
  return nullptr;
}

// Accepts null, so the result of ConnectionFor can be passed straight in; null also comes back for
// an endpoint with no association.
TestTransport::Address* TestTransport::AddressOf(Connection* c) { return c ? c->address : nullptr; }

bool TestTransport::ConnectPending(Connection* c) const { return c->connectPending; }

void TestTransport::CompleteConnect(Connection* c, NTSTATUS status) {
  // A connect that was cancelled or already completed is ignored, which keeps its completion from
  // running twice.
  if (!c->connectPending) return;
  // Cleared before the routine runs, so that the routine can start another connect without being
  // answered STATUS_CONNECTION_ACTIVE.
  c->connectPending = false;
  // The peer's address is the one Connect parsed. It is written before the completion so that the
  // routine can read it; a failed connect leaves the buffer as it was.
  if (status == STATUS_SUCCESS && c->connectReturn && c->connectReturn->RemoteAddress)
    TdiInitIpAddress(static_cast<TA_IP_ADDRESS*>(c->connectReturn->RemoteAddress), c->remotePort, c->remoteIp);
  Fire(c->connect, status, 0);
}

size_t TestTransport::DisconnectsPending(Connection* c) const { return c->disconnects.size(); }
// Reads what Disconnect recorded, not the queue, so the value remains after the disconnect has
// completed.
ULONG TestTransport::LastDisconnectFlags(Connection* c) const { return c->lastDisconnectFlags; }
ULONG TestTransport::LastDisconnectTimeout(Connection* c) const { return c->lastDisconnectTimeout; }

void TestTransport::CompleteDisconnect(Connection* c, NTSTATUS status) {
  if (c->disconnects.empty()) return;
  // Copied out and popped before firing, so a disconnect queued by the routine goes to the back
  // and waits for its own completion.
  Completion done = c->disconnects.front().second;
  c->disconnects.pop_front();
  Fire(done, status, 0);
}

size_t TestTransport::SendsPending(Connection* c) const { return c->sends.size(); }

// Index 0 is the oldest send. An index past the end gives an empty string, as a zero-length send
// does; SendsPending tells the two apart.
std::string TestTransport::SendData(Connection* c, size_t index) const {
  return index < c->sends.size() ? c->sends[index].first : std::string();
}

void TestTransport::CompleteSend(Connection* c, NTSTATUS status) {
  if (c->sends.empty()) return;
  // Takes copies, since the pop destroys the queue entry while its size is still needed below.
  auto [data, done] = c->sends.front();
  c->sends.pop_front();
  // All or nothing: a 5-byte send reports 5 on success and 0 with any other status.
  Fire(done, status, status == STATUS_SUCCESS ? data.size() : 0);
}

size_t TestTransport::ReceivesPending(Connection* c) const { return c->receives.size(); }

void TestTransport::CompleteReceive(Connection* c, const std::string& data) {
  if (c->receives.empty()) return;
  Connection::Receive r = c->receives.front();
  c->receives.pop_front();
  // The request's length is the limit: given "abcdef", a 4-byte receive completes with 4 and the
  // last two bytes are dropped, not kept for the next receive. Given "ab", it completes with 2.
  ULONG n = std::min<ULONG>(r.length, static_cast<ULONG>(data.size()));
  std::memcpy(r.buffer, data.data(), n);
  Fire(r.completion, STATUS_SUCCESS, n);
}

bool TestTransport::AcceptPending(Connection* c) const { return c->acceptPending; }

void TestTransport::CompleteAccept(Connection* c, NTSTATUS status) {
  if (!c->acceptPending) return;
  c->acceptPending = false;
  Fire(c->accept, status, 0);
}

// Offers the data to the handler whether or not receives are pending; the test decides which comes
// first. Returns 0 when there is no address or no handler, otherwise what the handler reported as
// taken.
ULONG TestTransport::IndicateReceive(Connection* c, const std::string& data, ULONG available) {
  Address* a = c->address;
  auto handler = a ? reinterpret_cast<PTDI_IND_RECEIVE>(a->handler[TDI_EVENT_RECEIVE]) : nullptr;
  if (!handler) return 0;
  ULONG taken = 0;
  TDI_REQUEST request{};
  // The handler gets a writable pointer, so it is given a copy. The copy dies with this call, so
  // the handler must save any bytes it wants to keep.
  std::string copy = data;
  ULONG n = static_cast<ULONG>(copy.size());
  AtDispatch([&] {
    // With 3 bytes of data, available 0 indicates 3 of 3, while available 10 indicates 3 of 10, as
    // if more were waiting.
    handler(a->context[TDI_EVENT_RECEIVE], c->context, TDI_RECEIVE_NORMAL, n, available ? available : n, &taken,
            copy.data(), &request);
  });
  return taken;
}

// Raises the event only: pending requests and the association stay as they are until the test or
// the client acts on them.
void TestTransport::IndicateDisconnect(Connection* c, ULONG flags) {
  Address* a = c->address;
  auto handler = a ? reinterpret_cast<PTDI_IND_DISCONNECT>(a->handler[TDI_EVENT_DISCONNECT]) : nullptr;
  if (!handler) return;
  AtDispatch([&] { handler(a->context[TDI_EVENT_DISCONNECT], c->context, 0, nullptr, 0, nullptr, flags); });
}

bool TestTransport::IndicateConnect(Address* a, USHORT port, ULONG ip) {
  auto handler = reinterpret_cast<PTDI_IND_CONNECT>(a->handler[TDI_EVENT_CONNECT]);
  if (!handler) return false;
  TA_IP_ADDRESS remote;
  TdiInitIpAddress(&remote, port, ip);
  TDI_REQUEST accept{};
  PVOID connectionContext = nullptr;
  NTSTATUS status = STATUS_CONNECTION_REFUSED;
  AtDispatch([&] {
    status = handler(a->context[TDI_EVENT_CONNECT], sizeof remote, &remote, 0, nullptr, 0, nullptr,
                     &connectionContext, &accept);
  });
  // The downcast relies on the handler naming an endpoint that this transport opened.
  auto* c = static_cast<Connection*>(accept.Connection);
  // Both are needed to take the connection; otherwise no endpoint is changed and the test sees a
  // refusal.
  if (status != STATUS_MORE_PROCESSING_REQUIRED || !c) return false;
  c->acceptPending = true;
  c->accept = {accept.Completion, accept.Context};
  // Filled before the accept completes; the buffer must have room for a whole TA_IP_ADDRESS.
  if (accept.ReturnInformation && accept.ReturnInformation->RemoteAddress)
    std::memcpy(accept.ReturnInformation->RemoteAddress, &remote, sizeof remote);
  return true;
}

NTSTATUS TestTransport::OpenAddress(const TA_IP_ADDRESS* address, PTDI_ADDRESS_OBJECT* out) {
  auto* a = new Address;
  a->transport = this;
  USHORT port = 0;
  if (address) TdiReadIpAddress(address, sizeof *address, &port, nullptr);
  // Port 0 or a null address draws from the counter: the first such address gets 40000, the next
  // 40001.
  a->port = port ? port : nextPort_++;
  addresses_.push_back(a);
  *out = a;
  return STATUS_SUCCESS;
}

NTSTATUS TestTransport::CloseAddress(PTDI_ADDRESS_OBJECT object) {
  auto* a = static_cast<Address*>(object);
  // Connections may outlive their address; they are detached so that none keeps a pointer to freed
  // memory, and later events for them find no handler.
  for (auto* c : connections_)
    if (c->address == a) c->address = nullptr;
  addresses_.erase(std::find(addresses_.begin(), addresses_.end(), a));
  delete a;
  return STATUS_SUCCESS;
}

NTSTATUS TestTransport::OpenConnection(PVOID context, PTDI_CONNECTION_OBJECT* out) {
  auto* c = new Connection;
  c->transport = this;
  c->context = context;
  connections_.push_back(c);
  *out = c;
  return STATUS_SUCCESS;
}

// Everything pending completes cancelled before the endpoint goes.
NTSTATUS TestTransport::CloseConnection(PTDI_CONNECTION_OBJECT object) {
  auto* c = static_cast<Connection*>(object);
  // The endpoint stays allocated and listed until all the completions below have run, so their
  // routines can still look it up.
  if (c->connectPending) {
    c->connectPending = false;
    Fire(c->connect, STATUS_CANCELLED, 0);
  }
  if (c->acceptPending) {
    c->acceptPending = false;
    Fire(c->accept, STATUS_CANCELLED, 0);
  }
  while (!c->sends.empty()) CompleteSend(c, STATUS_CANCELLED);
  // Drained here because CompleteReceive reports success. Looping until empty also cancels a
  // receive that a routine adds meanwhile.
  while (!c->receives.empty()) {
    Completion done = c->receives.front().completion;
    c->receives.pop_front();
    Fire(done, STATUS_CANCELLED, 0);
  }
  while (!c->disconnects.empty()) CompleteDisconnect(c, STATUS_CANCELLED);
  connections_.erase(std::find(connections_.begin(), connections_.end(), c));
  delete c;
  return STATUS_SUCCESS;
}

NTSTATUS TestTransport::Associate(PTDI_CONNECTION_OBJECT connection, PTDI_ADDRESS_OBJECT address) {
  auto* c = static_cast<Connection*>(connection);
  // Even the same address is refused a second time; the client must disassociate first.
  if (c->address) return STATUS_ADDRESS_ALREADY_ASSOCIATED;
  c->address = static_cast<Address*>(address);
  return STATUS_SUCCESS;
}

NTSTATUS TestTransport::Disassociate(PTDI_CONNECTION_OBJECT connection) {
  auto* c = static_cast<Connection*>(connection);
  if (!c->address) return STATUS_ADDRESS_NOT_ASSOCIATED;
  c->address = nullptr;
  return STATUS_SUCCESS;
}

NTSTATUS TestTransport::SetEventHandler(PTDI_ADDRESS_OBJECT address, LONG type, PVOID handler, PVOID context) {
  // The type indexes the six-entry handler and context arrays, so only 0 to 5 may pass.
  if (type < 0 || type > TDI_EVENT_RECEIVE_EXPEDITED) return STATUS_INVALID_PARAMETER;
  auto* a = static_cast<Address*>(address);
  a->handler[type] = handler;
  a->context[type] = context;
  return STATUS_SUCCESS;
}

NTSTATUS TestTransport::Connect(PTDI_CONNECTION_OBJECT connection, const TDI_CONNECTION_INFORMATION* request,
                                TDI_CONNECTION_INFORMATION* returnInfo, PTDI_COMPLETION completion,
                                PVOID context) {
  auto* c = static_cast<Connection*>(connection);
  if (c->connectPending) {
    // The refused request completes inside the call, as the transport rules ask, and the connect
    // already pending is left untouched.
    Fire({completion, context}, STATUS_CONNECTION_ACTIVE, 0);
    return STATUS_CONNECTION_ACTIVE;
  }
  // Parsed now, so the request information need not outlive the call; returnInfo is kept as a
  // pointer and must stay valid until the connect completes.
  if (request) TdiReadIpAddress(request->RemoteAddress, request->RemoteAddressLength, &c->remotePort, &c->remoteIp);
  c->connectPending = true;
  c->connect = {completion, context};
  c->connectReturn = returnInfo;
  return STATUS_PENDING;
}

bool TestTransport::CancelConnect(PTDI_CONNECTION_OBJECT connection) {
  auto* c = static_cast<Connection*>(connection);
  if (!c->connectPending) return false;
  if (cancelRacesCompletion) {
    // One-shot: the next cancel behaves normally again.
    cancelRacesCompletion = false;
    // The completion runs before false is returned, so the caller meets a connect that finished
    // while it was being cancelled.
    CompleteConnect(c, STATUS_SUCCESS);
    return false;
  }
  // Nothing is fired, because true promises the caller that the completion will not run.
  c->connectPending = false;
  return true;
}

NTSTATUS TestTransport::Disconnect(PTDI_CONNECTION_OBJECT connection, ULONG flags, ULONG timeoutMs,
                                   PTDI_COMPLETION completion, PVOID context) {
  auto* c = static_cast<Connection*>(connection);
  c->lastDisconnectFlags = flags;
  c->lastDisconnectTimeout = timeoutMs;
  c->disconnects.push_back({flags, {completion, context}});
  return STATUS_PENDING;
}

NTSTATUS TestTransport::Send(PTDI_CONNECTION_OBJECT connection, const void* data, ULONG length,
                             PTDI_COMPLETION completion, PVOID context) {
  auto* c = static_cast<Connection*>(connection);
  if (completeAtOnce != STATUS_PENDING) {
    Fire({completion, context}, completeAtOnce, completeAtOnce == STATUS_SUCCESS ? length : 0);
    return completeAtOnce;
  }
  // The bytes are copied, so SendData shows what was sent even if the caller's buffer changes
  // later.
  c->sends.push_back({std::string(static_cast<const char*>(data), length), {completion, context}});
  return STATUS_PENDING;
}

NTSTATUS TestTransport::Receive(PTDI_CONNECTION_OBJECT connection, void* buffer, ULONG length,
                                PTDI_COMPLETION completion, PVOID context) {
  auto* c = static_cast<Connection*>(connection);
  if (completeAtOnce != STATUS_PENDING) {
    // Reports 0 bytes even on success, since nothing was written to the buffer.
    Fire({completion, context}, completeAtOnce, 0);
    return completeAtOnce;
  }
  // Only the pointer is kept; CompleteReceive writes through it, so the buffer must live until the
  // completion.
  c->receives.push_back({static_cast<UCHAR*>(buffer), length, {completion, context}});
  return STATUS_PENDING;
}

NTSTATUS TestTransport::SendDatagram(PTDI_ADDRESS_OBJECT, const void*, ULONG, const TDI_CONNECTION_INFORMATION*,
                                     PTDI_COMPLETION, PVOID) {
  return STATUS_NOT_SUPPORTED;
}

NTSTATUS TestTransport::QueryAddress(PTDI_ADDRESS_OBJECT address, TA_IP_ADDRESS* out) {
  TdiInitIpAddress(out, static_cast<Address*>(address)->port, 0x7F000001);
  return STATUS_SUCCESS;
}

NTSTATUS TestTransport::QueryConnectionAddress(PTDI_CONNECTION_OBJECT connection, TA_IP_ADDRESS* out) {
  auto* c = static_cast<Connection*>(connection);
  // An endpoint without an association reports port 0 and still succeeds.
  TdiInitIpAddress(out, c->address ? c->address->port : 0, 0x7F000001);
  return STATUS_SUCCESS;
}

// Accepts any id and value and stores nothing, so a test cannot read back what was set.
NTSTATUS TestTransport::SetInformation(PTDI_CONNECTION_OBJECT, ULONG, const void*, ULONG) { return STATUS_SUCCESS; }
