// The proxy sessions' step engine and its steps.
#include "control/proxy_test_steps.h"

#include <cstdio>
#include <cstring>

#include "core/registry_settings.h"
#include "net/dns_resolver.h"
#include "net/host_record.h"

namespace {
// The test host when ProxyTestHostName is not set: a public web host that
// answers HTTP on port 80.
constexpr char kDefaultTestHost[] = "www.example.com";
constexpr USHORT kTypeA = 1;

ULONG NetworkToHost(ULONG a) {
  const auto* b = reinterpret_cast<const UCHAR*>(&a);
  return ULONG(b[0]) << 24 | ULONG(b[1]) << 16 | ULONG(b[2]) << 8 | b[3];
}

void CopyText(char* out, SIZE_T size, const char* text) {
  SIZE_T n = 0;
  if (text != nullptr)
    for (; n + 1 < size && text[n] != '\0'; ++n) out[n] = text[n];
  out[n] = '\0';
}
}  // namespace

void FormatNetworkAddress(ULONG address, char* out, SIZE_T size) {
  ULONG a = NetworkToHost(address);
  std::snprintf(out, size, "%u.%u.%u.%u", a >> 24, a >> 16 & 0xFF, a >> 8 & 0xFF, a & 0xFF);
}

// ---- CandidateList ---------------------------------------------------------------

bool CandidateList::Append(ULONG address) {
  if (count_ >= kCapacity) return false;
  addresses_[count_++] = address;
  return true;
}

ULONG CandidateList::Advance() {
  if (cursor_ < count_) ++cursor_;
  return Current();
}

void CandidateList::SetHostName(const char* name) { CopyText(hostName_, sizeof hostName_, name); }

// ---- ProxyTestStepRunner ------------------------------------------------------------

ProxyTestStepRunner::ProxyTestStepRunner(AutoConfigurationSession* session, ProxyTestParameters* parameters)
    : session_(session), parameters_(parameters) {}

ProxyTestStepRunner::~ProxyTestStepRunner() { CancelTimers(); }

void ProxyTestStepRunner::Attach(TimerTable* table, MutexHolder* mutex) {
  timerTable = table;
  mutex_ = mutex;
}

void ProxyTestStepRunner::CancelTimers() {
  if (timerTable == nullptr) return;
  timerTable->CancelTimer(&stepTimer_);
  timerTable->CancelTimer(&kickTimer_);
}

void ProxyTestStepRunner::Wake() {
  if (timerTable != nullptr) WakeTimerThread(this);
}

ULONG ProxyTestStepRunner::RunCurrent() {
  ProxyTestStep* step = current_;
  bool outer = inRun_;
  inRun_ = true;
  ULONG r = step->Execute();
  inRun_ = outer;
  if (r == 0) {
    if (current_ == step) {
      current_ = nullptr;
      step->Exit();
    }
  } else if (current_ != nullptr && timerTable != nullptr) {
    timerTable->SetTimer(this, &stepTimer_, r, 0);
  }
  return r;
}

ULONG ProxyTestStepRunner::setStep(ProxyTestStep* step) {
  LockMutexObject(Mutex());
  ProxyTestStep* old = current_;
  current_ = nullptr;
  if (old != nullptr) old->Exit();
  // The old step's listener is cancelled by now: a kick that its answer left
  // queued (the answer came as its time-out fired) is not the new step's.
  if (timerTable != nullptr) timerTable->CancelTimer(&kickTimer_);
  current_ = step;
  if (step != nullptr) step->Enter();
  ULONG result = 0;
  if (!inRun_) {
    if (current_ != nullptr && timerTable != nullptr) timerTable->SetTimer(this, &stepTimer_, 0, 0);
    Wake();
  } else if (current_ != nullptr && current_ == step) {
    result = RunCurrent();
  }
  UnlockMutexObject(Mutex());
  return result;
}

void ProxyTestStepRunner::reschedule(ULONG ms) {
  LockMutexObject(Mutex());
  if (current_ != nullptr && timerTable != nullptr) timerTable->SetTimer(this, &stepTimer_, ms, 0);
  if (!inRun_) Wake();
  UnlockMutexObject(Mutex());
}

void ProxyTestStepRunner::Kick() {
  if (timerTable == nullptr) return;
  timerTable->SetTimer(this, &kickTimer_, 0, 1);
  WakeTimerThread(this);
}

ULONG ProxyTestStepRunner::timeoutExpired(TimerSlot* handle, ULONG cookie) {
  LockMutexObject(Mutex());
  if (cookie == 0 && handle == stepTimer_) stepTimer_ = nullptr;
  if (current_ != nullptr) {
    // A kick runs the step at once, in place of its pending run.
    if (cookie == 1) timerTable->CancelTimer(&stepTimer_);
    RunCurrent();
  }
  UnlockMutexObject(Mutex());
  return 0;
}

// ---- NameLookupStep ---------------------------------------------------------------

NameLookupStep::NameLookupStep(ProxyTestStepRunner* runner, ProxyTestStep* next, CandidateList* list,
                               const char* name)
    : ProxyTestStep(runner, next), list_(list) {
  SetName(name);
}

void NameLookupStep::SetName(const char* name) { CopyText(name_, sizeof name_, name); }

void NameLookupStep::Enter() {
  phase_ = 0;
  if (testHost_) ReadGlobalString("ProxyTestHostName", name_, sizeof name_, kDefaultTestHost);
  list_->SetHostName(name_);
  runner_->Post(NOTIFY_STEP_LOOKUP_START, 0, name_);
}

ULONG NameLookupStep::Execute() {
  int phase = phase_;
  if (phase == 0) {
    list_->Clear();
    phase_ = 1;
    int r = dnsResolver->Query(name_, kTypeA, this, nullptr);
    if (r == 1) return 30000;
    runner_->Post(NOTIFY_STEP_LOOKUP_FAILED, r, name_);
    phase_ = 2;
  } else if (phase == 1) {
    runner_->Post(NOTIFY_STEP_LOOKUP_FAILED, 3, name_);  // no answer within 30 s
  }
  return runner_->setStep(next_);
}

void NameLookupStep::Exit() {
  dnsResolver->CancelListener(this);
  runner_->Post(NOTIFY_STEP_LOOKUP_END, 0, name_);
}

// On the resolver's thread: the session thread reads the list only after
// the kick, or after Exit has cancelled this listener.
void NameLookupStep::DNSMessageReceived(int status, DNSMessage*, HostRecord* host, void*) {
  if (status != 0) {
    runner_->Post(NOTIFY_STEP_LOOKUP_FAILED, status, name_);
    phase_ = 2;
  } else if (host == nullptr || host->h_name == nullptr || host->h_name[0] == '\0') {
    runner_->Post(NOTIFY_STEP_LOOKUP_NO_NAME, 0, name_);
    phase_ = 2;
  } else if (host->h_addrtype != 2 || host->h_length != 4) {
    runner_->Post(NOTIFY_STEP_LOOKUP_NOT_IPV4, host->h_addrtype, name_);
    phase_ = 2;
  } else {
    for (char** p = host->h_addr_list; p != nullptr && *p != nullptr; ++p) {
      ULONG address;
      std::memcpy(&address, *p, 4);
      if (!list_->Append(address)) break;
      runner_->Post(NOTIFY_STEP_LOOKUP_ADDRESS, static_cast<LONG>(NetworkToHost(address)), name_);
    }
    phase_ = 3;
  }
  runner_->Kick();
}

// ---- ProxyConnectStep -------------------------------------------------------------

ProxyConnectStep::ProxyConnectStep(ProxyTestStepRunner* runner, ProxyTestStep* next, const char* typeName)
    : ProxyTestStep(runner, next) {
  SetTypeName(typeName);
}

void ProxyConnectStep::SetTypeName(const char* typeName) { CopyText(typeName_, sizeof typeName_, typeName); }

void ProxyConnectStep::Enter() {
  phase_ = 0;
  found_ = false;
  address_[0] = '\0';
}

ULONG ProxyConnectStep::Execute() {
  ProxyTestParameters* p = runner_->Parameters();
  StreamSocket* top = p->TopSocket();
  if (phase_ == 0) {
    ULONG candidate = p->CandidateAddress();
    FormatNetworkAddress(candidate, address_, sizeof address_);
    char target[CandidateList::kHostNameSize];
    if (p->TargetAddress() != 0)
      FormatNetworkAddress(p->TargetAddress(), target, sizeof target);
    else
      CopyText(target, sizeof target, p->TargetHostName());
    ProxyPipe* proxy = p->Proxy();
    if (proxy == nullptr ||
        !proxy->SetProxy(true, typeName_, address_, p->ProxyPort(), p->ProxyLogin(), p->ProxyPassword())) {
      runner_->Post(NOTIFY_STEP_TYPE_REFUSED, 0, typeName_);
    } else if (candidate == 0) {
      // Address 0 would reach this machine itself: no attempt.
      runner_->Post(NOTIFY_STEP_CONNECT_NOT_STARTED, SOCKERR_BAD_ADDRESS, target);
    } else {
      int r = top != nullptr ? top->ConnectTo(target, p->TargetPort()) : SOCKERR_NO_MEMORY;
      if (r == 0) {
        phase_ = 1;
        return kAttemptMs;
      }
      runner_->Post(NOTIFY_STEP_CONNECT_NOT_STARTED, r, target);
    }
  } else if (phase_ == 1 || phase_ == 2) {
    runner_->Post(NOTIFY_STEP_TIMED_OUT);
    phase_ = 3;
    if (top != nullptr && top->Close() == 0) return kCloseMs;
  }
  if (found_) return 0;
  return runner_->setStep(next_);
}

int ProxyConnectStep::ConnectionOpened(int status, const SocketAddress*, USHORT) {
  // Only the outcome of this step's own attempt counts: a proxy client may
  // report a failure once more while the finished attempt is closed.
  if (phase_ != 1) return 0;
  ProxyTestParameters* p = runner_->Parameters();
  if (status == 0) {
    // The target answered through the proxy: the attempt is complete (the
    // connection closes the stack itself).
    found_ = true;
    phase_ = 3;
    runner_->reschedule(0);
    return 0;
  }
  found_ = p->Proxy() != nullptr && p->Proxy()->IsConnected();
  phase_ = 3;
  int closed = p->TopSocket() != nullptr ? p->TopSocket()->Close() : SOCKERR_NOT_OPEN;
  runner_->reschedule(closed == 0 ? kCloseMs : 0);
  return 0;
}

int ProxyConnectStep::ConnectionClosed(int) {
  if (phase_ == 1) runner_->Post(NOTIFY_STEP_CLOSED_WHILE_CONNECTING);
  phase_ = 3;
  runner_->reschedule(0);
  return 0;
}

// ---- CandidateLoopStep ---------------------------------------------------------------

ULONG CandidateLoopStep::Execute() {
  if (list_->Advance() != 0) return runner_->setStep(next_);
  runner_->Post(NOTIFY_STEP_NO_CANDIDATE_LEFT);
  return 0;
}
