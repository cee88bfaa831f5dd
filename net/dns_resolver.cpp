// The resolver's life cycle, its thread, and the entry points callers use:
// Query and CancelListener.
#include "net/dns_resolver.h"

#include <cstring>

#include "net/dotted_address.h"
#include "platform/ke/ob.h"

GlobalObject<DNSResolver> dnsResolver;
namespace {
COMSTRAND_GLOBAL_ROW GlobalObjectRow dnsResolverRow(GlobalRow::dnsResolver, [] { dnsResolver.Build(); });
}  // namespace

DNSResolver::DNSResolver() : TimerClient(nullptr), suffixPool_(suffixBytes_, sizeof(suffixBytes_)) {
  timerTable = &table_;
  CreateMutexObject(mutex_);
  KeInitializeEvent(&callDone_, NotificationEvent, TRUE);
  hosts_.SetSource(&systemHosts_);
}

DNSResolver::~DNSResolver() {
  if (useCount_ > 0) {
    useCount_ = 1;
    Stop();
  }
  delete socket_;
  socket_ = nullptr;
  while (!pending_.IsAlone()) delete static_cast<DNSQuery*>(pending_.Next());
  table_.CancelTimer(&reloadTimer_);
  table_.CancelTimer(&localAnswerTimer_);
  table_.CancelTimer(&heartbeatTimer_);
  DestroyMutexObject(mutex_);
}

bool DNSResolver::ParseDottedAddress(const char* text, ULONG* out) { return ::ParseDottedAddress(text, out); }

int DNSResolver::Start(SocketFactory* factory) {
  if (useCount_ > 0) return ++useCount_;
  if (mutex_ == nullptr) CreateMutexObject(mutex_);
  useCount_ = 1;
  if (socket_ == nullptr && factory != nullptr)
    socket_ = static_cast<DatagramSocket*>(factory->createServer(this, &table_, nullptr));
  if (socket_ == nullptr) {
    useCount_ = 0;
    return 0;
  }
  // The first configuration load runs on the resolver's thread.
  table_.SetTimer(this, &reloadTimer_, 0, 3);
  running_ = true;
  HANDLE handle = nullptr;
  if (!NT_SUCCESS(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, ThreadProc, this))) {
    running_ = false;
    useCount_ = 0;
    return 0;
  }
  ObReferenceObjectByHandle(handle, 0, *PsThreadType, KernelMode, reinterpret_cast<PVOID*>(&thread_), nullptr);
  ZwClose(handle);
  return useCount_;
}

int DNSResolver::Stop() {
  if (useCount_ > 1) return --useCount_;
  if (useCount_ <= 0) return 0;
  StopTimerLoop(table_, running_);
  if (thread_ != nullptr) {
    KeWaitForSingleObject(thread_, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread_);
    thread_ = nullptr;
  }
  useCount_ = 0;
  return 0;
}

void DNSResolver::ThreadProc(PVOID context) {
  auto* self = static_cast<DNSResolver*>(context);
  RunTimerLoop(self->table_, self->running_);
  PsTerminateSystemThread(STATUS_SUCCESS);
}

ULONG DNSResolver::PendingCount() {
  Lock();
  ULONG n = 0;
  for (ListNode* p = pending_.Next(); p != &pending_; p = p->Next()) ++n;
  Unlock();
  return n;
}

// Under the mutex.
DNSQuery* DNSResolver::AddLocalAnswer(const char* name, USHORT type, HostRecord* answer, DNSListener* listener,
                                      void* cookie) {
  auto* query = new DNSQuery(name, type);
  if (query == nullptr) {
    delete answer;
    return nullptr;
  }
  query->localAnswer = answer;
  if (!query->IsValid() || answer == nullptr || !query->AddListener(listener, cookie)) {
    delete query;
    return nullptr;
  }
  query->InsertAfter(&pending_);
  table_.SetTimer(this, &localAnswerTimer_, 0, 2);
  return query;
}

DNSQuery* DNSResolver::FindPending(const char* name, USHORT type) {
  for (ListNode* p = pending_.Next(); p != &pending_; p = p->Next()) {
    auto* q = static_cast<DNSQuery*>(p);
    if (q->localAnswer == nullptr && q->type == type && std::strcmp(q->name, name) == 0) return q;
  }
  return nullptr;
}

int DNSResolver::Query(const char* name, USHORT type, DNSListener* listener, void* cookie) {
  if (name == nullptr || listener == nullptr) return SOCKERR_FAILED;
  int result = 1;
  Lock();
  ULONG address = 0;
  if (type == DNS_TYPE_A && ParseDottedAddress(name, &address)) {
    const ULONG addresses[2] = {address, 0};
    const char* names[2] = {name, nullptr};
    HostRecord* record = new HostRecord(addresses, names);
    if (AddLocalAnswer(name, type, record, listener, cookie) == nullptr) result = SOCKERR_NO_MEMORY;
  } else if (HostRecord* found = type == DNS_TYPE_A ? hosts_.Find(name) : nullptr) {
    HostRecord* copy = new HostRecord(*found);
    if (AddLocalAnswer(name, type, copy, listener, cookie) == nullptr) result = SOCKERR_NO_MEMORY;
  } else if (DNSQuery* shared = FindPending(name, type)) {
    if (!shared->AddListener(listener, cookie)) result = SOCKERR_NO_MEMORY;
  } else {
    LoadNameServers();
    if (socket_ != nullptr) {
      socket_->BindTo(0);
      socket_->ReceiveNotify(true, true);
    }
    auto* query = new DNSQuery(name, type);
    if (query == nullptr || !query->IsValid() || !query->AddListener(listener, cookie)) {
      delete query;
      result = SOCKERR_NO_MEMORY;
    } else {
      query->created = GetTickMs();
      query->suffixIndex = std::strchr(name, '.') != nullptr ? -1 : 0;
      int sent = Transmit(query);
      if (sent != 1) {
        delete query;
        result = sent;
      } else {
        Enlist(query);
      }
    }
  }
  Unlock();
  if (result == 1) WakeTimerThread(this);
  return result;
}

void DNSResolver::CancelListener(DNSListener* listener) {
  Lock();
  ListNode* p = pending_.Next();
  while (p != &pending_) {
    ListNode* next = p->Next();
    auto* query = static_cast<DNSQuery*>(p);
    query->RemoveListener(listener);
    if (!query->HasListeners()) delete query;  // a late answer is then ignored
    p = next;
  }
  if (notifying_ != nullptr) notifying_->RemoveListener(listener);
  // A call to this listener that is under way must end before we return.
  while (calling_ == listener && callingThread_ != KeGetCurrentThread()) {
    KeClearEvent(&callDone_);
    Unlock();
    KeWaitForSingleObject(&callDone_, Executive, KernelMode, FALSE, nullptr);
    Lock();
  }
  Unlock();
}

// Under the mutex, with the query off the pending list; the mutex is
// released around each call.
void DNSResolver::EndQuery(DNSQuery* query, int status, DNSMessage* message, HostRecord* host) {
  DNSQuery* outer = notifying_;
  notifying_ = query;
  while (DNSListenerEntry* entry = query->TakeFirstListener()) {
    calling_ = entry->listener;
    callingThread_ = KeGetCurrentThread();
    Unlock();
    entry->listener->DNSMessageReceived(status, message, host, entry->cookie);
    Lock();
    calling_ = nullptr;
    callingThread_ = nullptr;
    KeSetEvent(&callDone_, 0, FALSE);
    delete entry;
  }
  notifying_ = outer;
  delete query;
}
