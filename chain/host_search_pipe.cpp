// The host-list search: start, the search step, attempt outcomes, the two
// timers and the end of a search.
#include "chain/host_search_pipe.h"

#include <cstdio>
#include <cstring>

#include "chain/proxy_pipe.h"
#include "core/global_heaps.h"
#include "core/registry_settings.h"

namespace {
constexpr ULONG kMessageSize = 384;
constexpr ULONG kNameSize = 255;

int Dotted(char* out, SIZE_T size, ULONG a) {
  return std::snprintf(out, size, "%d.%d.%d.%d", int(a >> 24), int(a >> 16 & 0xFF), int(a >> 8 & 0xFF),
                       int(a & 0xFF));
}
}  // namespace

GlobalObject<HostSearchSocketFactory> hostSearchSocketFactory;
namespace {
COMSTRAND_GLOBAL_ROW GlobalObjectRow hostSearchSocketFactoryRow(GlobalRow::hostSearchSocketFactory, [] { hostSearchSocketFactory.Build(proxySocketFactory.get()); });
}  // namespace

Socket* HostSearchSocketFactory::createServer(SocketEventSink* owner, TimerTable* timerTable, MutexHolder* lock) {
  auto* pipe = new HostSearchPipe(static_cast<StreamSocketEventSink*>(owner), next_, timerTable, lock);
  return pipe != nullptr ? static_cast<StreamSocket*>(pipe) : nullptr;
}

HostSearchPipe::HostSearchPipe(StreamSocketEventSink* owner, SocketFactory* next, TimerTable* timerTable,
                               MutexHolder* lock)
    : SSLpipe(owner, next, timerTable, lock), TimerClient(timerTable), iterator_(this, timerTable, 0) {}

HostSearchPipe::~HostSearchPipe() {
  if (timerTable != nullptr) {
    timerTable->CancelTimer(&failoverTimer_);
    timerTable->CancelTimer(&nextTimer_);
  }
  iterator_.Clear();
}

void HostSearchPipe::ResetSearch() {
  searching_ = false;
  started_ = false;
  port_ = 0;
  current_ = 0;
  lastResult_ = 0;
  recordedError_ = 0;
  currentName_[0] = '\0';
  failureText_[0] = '\0';
  failed_ = false;
  reported_ = false;
  iterator_.Clear();
  if (timerTable != nullptr) {
    timerTable->CancelTimer(&failoverTimer_);
    timerTable->CancelTimer(&nextTimer_);
  }
}

int HostSearchPipe::ConnectTo(const char* hostList, USHORT port) {
  reported_ = false;  // the failure text told of the last search only
  if ((lower_ != nullptr && lower_->IsConnected()) || started_ || searching_) return SOCKERR_ALREADY_OPEN;
  ResetSearch();
  searching_ = iterator_.Start(hostList);
  if (!searching_) {
    announceDebug("Error parsing host list, trying normal host lookup");
    return SSLpipe::ConnectTo(hostList, port);
  }
  ULONG doTimeout = 0;
  ReadGlobalDword("DoConnectionFailoverTimeout", &doTimeout, 0);
  failoverTimeout_ = 0;
  if (doTimeout != 0) ReadGlobalDword("ConnectionFailoverTimeout", &failoverTimeout_, 2000);
  port_ = port;
  return 0;
}

int HostSearchPipe::ConnectAbort() {
  ResetSearch();
  return Pipe::ConnectAbort();
}

int HostSearchPipe::Close() {
  ResetSearch();
  return SSLpipe::Close();
}

bool HostSearchPipe::IsConnecting() { return searching_ || SSLpipe::IsConnecting(); }

int HostSearchPipe::GetLastError() { return recordedError_ != 0 ? recordedError_ : SSLpipe::GetLastError(); }

const char* HostSearchPipe::GetFailureText() {
  return reported_ && failureText_[0] != '\0' ? failureText_ : SSLpipe::GetFailureText();
}

void HostSearchPipe::AttemptName(char* out, SIZE_T size) const {
  char dotted[16];
  Dotted(dotted, sizeof dotted, current_);
  int n = currentName_[0] != '\0' ? std::snprintf(out, size, "%s (%s:%u)", currentName_, dotted, unsigned(port_))
                                  : std::snprintf(out, size, "%s:%u", dotted, unsigned(port_));
  if (n < 0 && size > 0) out[0] = '\0';
}

void HostSearchPipe::RecordAttemptFailure(int status) {
  failed_ = true;
  // A proxy names itself (and the target it was refused) in its reason.
  if (const char* reason = lower_ != nullptr ? lower_->GetFailureText() : nullptr) {
    std::snprintf(failureText_, sizeof failureText_, "%s", reason);
    return;
  }
  char name[sizeof currentName_ + 32];
  AttemptName(name, sizeof name);
  char words[160];
  SocketErrorText(status, ULONG(lower_ != nullptr ? lower_->GetLastError() : 0), words, sizeof words);
  // Cut to the buffer: a long name leaves less of the words.
  if (std::snprintf(failureText_, sizeof failureText_, "%s: %s", name, words) < 0) failureText_[0] = '\0';
}

// The failure goes up through the TLS layer once an attempt of this search
// has started, else straight to the owner.
void HostSearchPipe::ReportFailure(int result, bool started) {
  SocketAddress none;
  if (started) {
    SSLpipe::ConnectionOpened(result, &none, 0);
  } else if (streamOwner_ != nullptr) {
    streamOwner_->ConnectionOpened(result, &none, 0);
  }
}

void HostSearchPipe::NextStep() {
  if (timerTable != nullptr) timerTable->SetTimer(this, &nextTimer_, 0, 0);
  if (nextTimer_ == nullptr) AddressesUpdated();
}

void HostSearchPipe::AddressesUpdated() {
  if (!searching_) return;
  auto* message = static_cast<char*>(HeapAllocate(dnsHeap, kMessageSize));
  auto* name = static_cast<char*>(HeapAllocate(dnsHeap, kNameSize));
  if (message == nullptr || name == nullptr) {
    announceDebug("Internal memory error, aborting connect");
    HeapFree(dnsHeap, message);
    HeapFree(dnsHeap, name);
    // The search ends with its report: names that resolve later start no
    // attempt, and the owner may connect again from the report.
    const bool started = started_;
    ResetSearch();
    ReportFailure(SOCKERR_NO_MEMORY, started);
    return;
  }
  name[0] = '\0';
  int next = iterator_.GetNextAddress(&current_, name, kNameSize);
  if (next == AddressIterator::kGiven) {
    char dotted[16];
    Dotted(dotted, sizeof dotted, current_);
    ULONG a = current_;
    int a1 = int(a >> 24), a2 = int(a >> 16 & 0xFF), a3 = int(a >> 8 & 0xFF), a4 = int(a & 0xFF);
    bool plain = std::strcmp(name, dotted) == 0;
    std::snprintf(currentName_, sizeof currentName_, "%s", plain ? "" : name);
    if (failed_) {
      // The search moves on from a failure: it is told with what comes next.
      failed_ = false;
      char next[sizeof currentName_ + 32];
      AttemptName(next, sizeof next);
      if (std::snprintf(message, kMessageSize, "Failover: %s; trying %s", failureText_, next) > 0) announceDebug(message);
    }
    // A layer below may report the attempt's failure (a proxy that cannot
    // be reached) before its ConnectTo returns: that failure is the result.
    failedInConnect_ = false;
    inConnect_ = true;
    int r = !started_ ? SSLpipe::ConnectTo(dotted, port_)
                      : (lower_ != nullptr ? lower_->ConnectTo(dotted, port_) : SOCKERR_NO_MEMORY);
    inConnect_ = false;
    if (r != 0 || !failedInConnect_) lastResult_ = r;
    if (r == 0) {
      started_ = true;
      SetPeerHostName(name);
      if (plain) {
        std::snprintf(message, kMessageSize, "Trying %d.%d.%d.%d...", a1, a2, a3, a4);
      } else {
        std::snprintf(message, kMessageSize, "Trying %s(%d.%d.%d.%d)...", name, a1, a2, a3, a4);
      }
      announceDebug(message);
      if (failoverTimeout_ != 0 && timerTable != nullptr && !failedInConnect_) {
        timerTable->SetTimer(this, &failoverTimer_, failoverTimeout_, 0);
      }
    } else {
      int n = plain ? std::snprintf(message, kMessageSize, "Error trying %d.%d.%d.%d - ", a1, a2, a3, a4)
                    : std::snprintf(message, kMessageSize, "Error trying %s(%d.%d.%d.%d) - ", name, a1, a2, a3, a4);
      if (n < 0) n = 0;
      if (ULONG(n) > kMessageSize - 1) n = int(kMessageSize - 1);
      SocketErrorText(lastResult_, ULONG(lower_ != nullptr ? lower_->GetLastError() : 0), message + n,
                      kMessageSize - ULONG(n));
      announceDebug(message);
      RecordAttemptFailure(lastResult_);
      NextStep();
    }
  } else if (next == AddressIterator::kNone) {
    announceDebug("No more addresses to try, failing connection");
    if (lastResult_ == 0) {
      lastResult_ = SOCKERR_BAD_ADDRESS;
      recordedError_ = 11001;
    }
    // The report's failure text is the last failure's, named.
    failed_ = false;
    reported_ = true;
    ReportFailure(lastResult_, started_);
    if (timerTable != nullptr) {
      timerTable->CancelTimer(&failoverTimer_);
      timerTable->CancelTimer(&nextTimer_);
    }
    searching_ = false;
    started_ = false;
    recordedError_ = 0;
  }
  HeapFree(dnsHeap, message);
  HeapFree(dnsHeap, name);
}

int HostSearchPipe::ConnectionOpened(int status, const SocketAddress* address, USHORT port) {
  if (timerTable != nullptr) timerTable->CancelTimer(&failoverTimer_);
  if (!searching_) return SSLpipe::ConnectionOpened(status, address, port);
  lastResult_ = status;
  if (inConnect_ && status != 0) failedInConnect_ = true;
  if (status == 0) {
    ResetSearch();
    return SSLpipe::ConnectionOpened(0, address, port);
  }
  // The address is the one this search tried (through a proxy the event
  // carries the proxy's, or none), and a reason that a layer below gives
  // (the proxy's answer) stands for the socket result's text.
  char message[kMessageSize];
  char dotted[16];
  Dotted(dotted, sizeof dotted, current_);
  int n = std::snprintf(message, sizeof message, "Error connecting to %s - ", dotted);
  if (n < 0) n = 0;
  const char* reason = lower_ != nullptr ? lower_->GetFailureText() : nullptr;
  if (reason != nullptr) {
    std::snprintf(message + n, sizeof message - SIZE_T(n), "%s", reason);
  } else {
    SocketErrorText(status, ULONG(lower_ != nullptr ? lower_->GetLastError() : 0), message + n, sizeof message - n);
  }
  announceDebug(message);
  RecordAttemptFailure(status);
  NextStep();
  return 0;
}

int HostSearchPipe::ConnectionClosed(int status) {
  ResetSearch();
  return SSLpipe::ConnectionClosed(status);
}

void HostSearchPipe::HostLookupFailed(int status, const char* hostName) {
  if (!searching_) return;
  SIZE_T size = (hostName != nullptr ? std::strlen(hostName) : 0) + 256;
  auto* message = static_cast<char*>(HeapAllocate(dnsHeap, size));
  if (message == nullptr) return;
  int n = std::snprintf(message, size, "Warning: skipping hostname %s - ", hostName != nullptr ? hostName : "");
  if (n < 0) n = 0;
  SocketErrorText(status, 0, message + n, size - SIZE_T(n));
  announceDebug(message);
  // The name is what failed: it stands for the failure until an address is
  // tried or the search ends.
  char words[128];
  SocketErrorText(status, 0, words, sizeof words);
  if (std::snprintf(failureText_, sizeof failureText_, "%.100s: WINSOCK: unknown/bad IP address (%s)",
                    hostName != nullptr ? hostName : "", words) < 0)
    failureText_[0] = '\0';
  failed_ = true;
  HeapFree(dnsHeap, message);
}

ULONG HostSearchPipe::timeoutExpired(TimerSlot* handle, ULONG) {
  if (handle == failoverTimer_) {
    failoverTimer_ = nullptr;
    if (searching_ && started_) {
      if (lower_ != nullptr) lower_->Close();
      char message[64];
      ULONG a = current_;
      std::snprintf(message, sizeof message, "Warning: timeout trying %d.%d.%d.%d", int(a >> 24), int(a >> 16 & 0xFF),
                    int(a >> 8 & 0xFF), int(a & 0xFF));
      announceDebug(message);
      lastResult_ = SOCKERR_NO_RESPONSE;
      recordedError_ = 10060;
      RecordAttemptFailure(SOCKERR_NO_RESPONSE);
      AddressesUpdated();
    }
  } else if (handle == nextTimer_) {
    nextTimer_ = nullptr;
    AddressesUpdated();
  }
  return 0;
}
