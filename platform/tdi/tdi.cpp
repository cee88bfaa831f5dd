// The device registry and the operations, each passed to the transport that
// owns the object.
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/tdi/transport.h"

// Finds a transport by device name for the open calls, then routes later calls through the
// transport pointer kept in each object, so the name matters only at open time. Handle checks
// happen here, and the transport's own status is returned unchanged. The file also keeps a
// per-thread queue of work put off during transport callbacks: TdiBeginCallback, queueing,
// TdiEndCallback, then a separate TdiRunPassiveWork, since ending a callback runs nothing. The
// address helpers convert between host order and the network order held in TA_IP_ADDRESS.
TdiTransport* TdiSocketTransport(bool stream);  // socket_transport.cpp

namespace {

std::mutex& RegistryLock() {
  static std::mutex m;
  return m;
}

std::map<std::string, TdiTransport*>& Devices() {
  // Allocated once and never deleted, so lookups still work while static objects are being
  // destroyed at exit. The map copies the names but only borrows the transports.
  static auto* devices = new std::map<std::string, TdiTransport*>;
  return *devices;
}

// The work one callback of a transport thread left, and how deep in
// callbacks the thread is.
struct PassiveWork {
  static constexpr int kMax = 8;
  int depth = 0;
  bool running = false;
  int count = 0;
  PTDI_PASSIVE_ROUTINE routine[kMax] = {};
  PVOID context[kMax] = {};
};
// Being per thread, the queue needs no lock, but work must be run on the same thread that queued
// it.
thread_local PassiveWork tWork;

// The swap is unconditional, which gives network order on a little-endian host.
ULONG Swap32(ULONG v) { return __builtin_bswap32(v); }
USHORT Swap16(USHORT v) { return __builtin_bswap16(v); }

}  // namespace

void TdiRegisterDevice(const char* name, TdiTransport* transport) {
  std::lock_guard<std::mutex> lock(RegistryLock());
  // Registering a name again replaces its transport; a null transport removes the name, and
  // removing an unknown name does nothing.
  if (transport) {
    Devices()[name] = transport;
  } else {
    Devices().erase(name);
  }
}

TdiTransport* TdiFindDevice(const char* name) {
  if (!name) name = "\\Device\\Tcp";
  // The two built-in names are answered before the registry is searched, so an entry registered
  // under either is not returned.
  if (std::strcmp(name, "\\Device\\Tcp") == 0) return TdiSocketTransport(true);
  if (std::strcmp(name, "\\Device\\Udp") == 0) return TdiSocketTransport(false);
  std::lock_guard<std::mutex> lock(RegistryLock());
  auto it = Devices().find(name);
  return it == Devices().end() ? nullptr : it->second;
}

void TdiBeginCallback() {
  // Depth stays at zero while queued work runs. TdiEndCallback makes the same test, so a pair made
  // inside a routine leaves the count balanced.
  if (!tWork.running) ++tWork.depth;
}

void TdiEndCallback() {
  if (!tWork.running && tWork.depth > 0) --tWork.depth;
}

void TdiRunPassiveWork() {
  // Work waits for the outermost callback to end: after two begins and one end, depth is 1 and
  // this returns. The running test stops a routine from starting the loop again.
  if (tWork.running || tWork.depth > 0 || tWork.count == 0) return;
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) PlatformBugCheck("transport work run above PASSIVE_LEVEL");
  tWork.running = true;
  // Routines run in the order queued. The count cannot grow during the loop, because
  // TdiQueuePassiveWork refuses while running is set.
  for (int i = 0; i < tWork.count; ++i) tWork.routine[i](tWork.context[i]);
  tWork.count = 0;
  tWork.running = false;
}

bool TdiPassiveWorkQueued() { return tWork.count > 0 && !tWork.running && tWork.depth == 0; }

bool TdiQueuePassiveWork(PTDI_PASSIVE_ROUTINE routine, PVOID context) {
  // False means nothing was stored, so the caller still owns the work. That happens outside a
  // callback, during a run, for a null routine, or for a ninth entry when eight are waiting.
  if (tWork.running || tWork.depth == 0 || tWork.count == PassiveWork::kMax || routine == nullptr) return false;
  tWork.routine[tWork.count] = routine;
  tWork.context[tWork.count] = context;
  ++tWork.count;
  return true;
}

void TdiInitIpAddress(TA_IP_ADDRESS* out, USHORT port, ULONG address) {
  std::memset(out, 0, sizeof *out);
  out->TAAddressCount = 1;
  out->Address[0].AddressLength = TDI_ADDRESS_LENGTH_IP;
  out->Address[0].AddressType = TDI_ADDRESS_TYPE_IP;
  // Port 8080 is 0x1F90 and is stored as 0x901F, giving the bytes 1F 90 in memory on a
  // little-endian host.
  out->Address[0].Address[0].sin_port = Swap16(port);
  out->Address[0].Address[0].in_addr = Swap32(address);
}

bool TdiReadIpAddress(const void* transportAddress, LONG length, USHORT* port, ULONG* address) {
  // The cast keeps the comparison signed, so a negative length is rejected instead of becoming a
  // huge unsigned value.
  if (!transportAddress || length < static_cast<LONG>(sizeof(TA_IP_ADDRESS))) return false;
  TA_IP_ADDRESS a;
  // Copying to a local lets the input sit at any alignment.
  std::memcpy(&a, transportAddress, sizeof a);
  if (a.TAAddressCount != 1 || a.Address[0].AddressType != TDI_ADDRESS_TYPE_IP) return false;
  // Either output may be null if not wanted, and neither is written when the function returns
  // false.
  if (port) *port = Swap16(a.Address[0].Address[0].sin_port);
  if (address) *address = Swap32(a.Address[0].Address[0].in_addr);
  return true;
}

// The output is cleared before the lookup, so an unknown device leaves null there; out itself must
// not be null.
NTSTATUS TdiOpenAddress(const char* device, const TA_IP_ADDRESS* address, PTDI_ADDRESS_OBJECT* out) {
  *out = nullptr;
  TdiTransport* t = TdiFindDevice(device);
  if (!t) return STATUS_OBJECT_NAME_NOT_FOUND;
  return t->OpenAddress(address, out);
}

NTSTATUS TdiCloseAddress(PTDI_ADDRESS_OBJECT a) { return a ? a->transport->CloseAddress(a) : STATUS_INVALID_HANDLE; }

NTSTATUS TdiOpenConnection(const char* device, PVOID context, PTDI_CONNECTION_OBJECT* out) {
  *out = nullptr;
  TdiTransport* t = TdiFindDevice(device);
  if (!t) return STATUS_OBJECT_NAME_NOT_FOUND;
  return t->OpenConnection(context, out);
}

NTSTATUS TdiCloseConnection(PTDI_CONNECTION_OBJECT c) {
  return c ? c->transport->CloseConnection(c) : STATUS_INVALID_HANDLE;
}

NTSTATUS TdiAssociateAddress(PTDI_CONNECTION_OBJECT c, PTDI_ADDRESS_OBJECT a) {
  if (!c || !a) return STATUS_INVALID_HANDLE;
  // A connection can only be tied to an address from the same transport, since a single transport
  // handles the call and receives both objects.
  if (c->transport != a->transport) return STATUS_INVALID_PARAMETER;
  return c->transport->Associate(c, a);
}

NTSTATUS TdiDisassociateAddress(PTDI_CONNECTION_OBJECT c) {
  return c ? c->transport->Disassociate(c) : STATUS_INVALID_HANDLE;
}

NTSTATUS TdiSetEventHandler(PTDI_ADDRESS_OBJECT a, LONG type, PVOID handler, PVOID context) {
  return a ? a->transport->SetEventHandler(a, type, handler, context) : STATUS_INVALID_HANDLE;
}

NTSTATUS TdiConnect(PTDI_CONNECTION_OBJECT c, const TDI_CONNECTION_INFORMATION* request,
                    TDI_CONNECTION_INFORMATION* returnInfo, PTDI_COMPLETION completion, PVOID context) {
  return c ? c->transport->Connect(c, request, returnInfo, completion, context) : STATUS_INVALID_HANDLE;
}

bool TdiCancelConnect(PTDI_CONNECTION_OBJECT c) { return c && c->transport->CancelConnect(c); }

NTSTATUS TdiDisconnect(PTDI_CONNECTION_OBJECT c, ULONG flags, ULONG timeoutMs, PTDI_COMPLETION completion,
                       PVOID context) {
  // A timeout of 0 selects the default; any other value, such as 5000, is passed on as given.
  return c ? c->transport->Disconnect(c, flags, timeoutMs ? timeoutMs : kTdiDefaultReleaseTimeoutMs, completion,
                                      context)
           : STATUS_INVALID_HANDLE;
}

// The unnamed fourth argument is accepted but not passed to the transport, so its value has no
// effect. TdiReceive treats its own the same way.
NTSTATUS TdiSend(PTDI_CONNECTION_OBJECT c, const void* data, ULONG length, ULONG, PTDI_COMPLETION completion,
                 PVOID context) {
  return c ? c->transport->Send(c, data, length, completion, context) : STATUS_INVALID_HANDLE;
}

NTSTATUS TdiReceive(PTDI_CONNECTION_OBJECT c, void* buffer, ULONG length, ULONG, PTDI_COMPLETION completion,
                    PVOID context) {
  return c ? c->transport->Receive(c, buffer, length, completion, context) : STATUS_INVALID_HANDLE;
}

NTSTATUS TdiSendDatagram(PTDI_ADDRESS_OBJECT a, const void* data, ULONG length,
                         const TDI_CONNECTION_INFORMATION* destination, PTDI_COMPLETION completion, PVOID context) {
  return a ? a->transport->SendDatagram(a, data, length, destination, completion, context) : STATUS_INVALID_HANDLE;
}

NTSTATUS TdiQueryAddress(PTDI_ADDRESS_OBJECT a, TA_IP_ADDRESS* out) {
  return a ? a->transport->QueryAddress(a, out) : STATUS_INVALID_HANDLE;
}

NTSTATUS TdiQueryConnectionAddress(PTDI_CONNECTION_OBJECT c, TA_IP_ADDRESS* out) {
  return c ? c->transport->QueryConnectionAddress(c, out) : STATUS_INVALID_HANDLE;
}

NTSTATUS TdiSetInformation(PTDI_CONNECTION_OBJECT c, ULONG entity, ULONG infoClass, ULONG infoType, ULONG id,
                           const void* value, ULONG length) {
  if (!c) return STATUS_INVALID_HANDLE;
  // Only this one combination is accepted, so the transport needs just the id to tell which
  // setting is meant.
  if (entity != CO_TL_ENTITY || infoClass != INFO_CLASS_PROTOCOL || infoType != INFO_TYPE_CONNECTION)
    return STATUS_INVALID_PARAMETER;
  return c->transport->SetInformation(c, id, value, length);
}
