// The connection lines of the host's output.
#include "host/connection_log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>

#include "core/debug_trace.h"
#include "serial/connection_status.h"

namespace {

std::atomic<ConnectionLog*> gLog{nullptr};

// How long a failure waits for its retry line before it is written alone;
// the retry line follows at once on the same thread when there is one.
constexpr auto kJoinWait = std::chrono::milliseconds(200);

// What follows a failure: the retry, or the driver's word when none comes
// ("Next: the port dials again when it is next opened").
constexpr char kRetryLead[] = "Connect failed, will retry in ";
constexpr char kNextLead[] = "Next: ";
// A host list moving on from an address that failed, with what comes next:
// complete as it stands.
constexpr char kFailoverLead[] = "Failover: ";

// The driver's messages that end or fail a connection: what follows may
// come next. A proxy's failure names the proxy first ("SOCKS v5 proxy
// 127.0.0.1:1080: ..."); a connection's end says who ended it and why. The
// trace's own words for an incoming connection's end ("Connection closed by
// remote server") and for the keep-alive watch come with one of these, and
// stay in the trace.
constexpr const char* kFailureLeads[] = {
    "WINSOCK: ",
    "DNS: ",
    "SOCKS v5 proxy ",
    "SOCKS v4 proxy ",
    "HTTPS proxy ",
    "Connection closed by the server ",
    "Connection closed by the caller ",
    "Connection closed by the host: ",
    "Connection closed: ",
    "IPv6 addresses are not supported",
    "host and port written with a colon",
    "the host is missing",
};
// The same failures with what failed in front: "192.0.2.7:4001: WINSOCK:
// ...", "serial1 (192.0.2.7:4001): WINSOCK: ...", "192.0.2.7:4001 through
// SOCKS v5 proxy 10.0.0.8:1080: ...".
constexpr const char* kNamedFailureMarks[] = {
    ": WINSOCK: ",
    " through SOCKS v5 proxy ",
    " through SOCKS v4 proxy ",
    " through HTTPS proxy ",
};

// The other messages about the connection's course.
constexpr const char* kProgressLeads[] = {
    "Connected to ",
    "Incoming connection from ",
    "Listening on TCP port ",
    "Unable to listen on TCP port ",
    "COM Port Control negotiated",
    "Waiting to authenticate to server",
    "Timeout waiting for credentials",
    "No server specified",
    "SSL initialization failed",
    "Proxy type ",
};

bool StartsWith(const std::string& text, const char* lead) { return text.rfind(lead, 0) == 0; }

bool IsProgress(const std::string& text) {
  for (const char* lead : kProgressLeads)
    if (StartsWith(text, lead)) return true;
  return false;
}

// The host-list search's own steps ("Error connecting to 192.0.2.7 - ...",
// "Warning: timeout trying ..."): their news comes as "Failover: " lines
// and as the search's failure, named.
constexpr const char* kSearchLeads[] = {"Error connecting to ", "Error trying ", "Warning: "};

bool IsFailure(const std::string& text) {
  if (IsProgress(text)) return false;  // "Connected to ... through SOCKS v5 proxy ..."
  for (const char* lead : kSearchLeads)
    if (StartsWith(text, lead)) return false;
  for (const char* lead : kFailureLeads)
    if (StartsWith(text, lead)) return true;
  for (const char* mark : kNamedFailureMarks)
    if (text.find(mark) != std::string::npos) return true;
  return false;
}

bool IsConnectionStatusText(const std::string& text) {
  static constexpr ULONG kStatuses[] = {
      CONNECTION_NEGOTIATED,   PORT_NOT_AVAILABLE,          PORT_OPEN_FAILED,          SERVER_HOSTNAME_INVALID,
      SERVER_ADDRESS_INVALID,  SERVER_PORT_INVALID,         SERVER_REFUSED,            SERVER_CONNECT_FAILED,
      SERVER_CONNECTION_DROPPED, SERVER_TLS_FAILED,         SERVER_NO_COM_PORT_CONTROL, SERVER_NO_TELNET_RESPONSE,
      SERVER_NO_CREDENTIAL_PROMPT, SERVER_CREDENTIALS_REJECTED,
  };
  for (ULONG s : kStatuses)
    if (const char* t = ConnectionStatusText(s); t != nullptr && text == t) return true;
  return false;
}

}  // namespace

ConnectionLog::~ConnectionLog() { Stop(); }

void ConnectionLog::Start(void (*log)(const std::string& line)) {
  ConnectionLog* none = nullptr;
  if (!gLog.compare_exchange_strong(none, this)) return;
  log_ = log;
  stopping_ = false;
  thread_ = std::thread([this] { Run(); });
  DebugTrace::SetMessageSink(&ConnectionLog::OnMessage);
}

void ConnectionLog::Stop() {
  if (gLog.load() != this) return;
  DebugTrace::SetMessageSink(nullptr);
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
    wake_.notify_all();
  }
  thread_.join();
  gLog.store(nullptr);
}

unsigned long ConnectionLog::StatusCount(const std::string& port) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = statuses_.find(port);
  return it == statuses_.end() ? 0 : it->second.first;
}

std::string ConnectionLog::LastStatus(const std::string& port) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = statuses_.find(port);
  return it == statuses_.end() ? "" : it->second.second;
}

// On the writer's thread (a port's worker, or a request's): queue it only.
void ConnectionLog::OnMessage(const char* portName, const char* text, ULONG length) {
  ConnectionLog* self = gLog.load();
  if (self == nullptr || portName == nullptr || text == nullptr) return;
  self->Take({portName, std::string(text, length)});
}

void ConnectionLog::Take(Message m) {
  std::lock_guard<std::mutex> hold(lock_);
  if (stopping_) return;
  // Recorded at once, so that an open that fails right after its status
  // finds the status here.
  if (IsConnectionStatusText(m.text)) {
    auto& s = statuses_[m.port];
    ++s.first;
    s.second = m.text;
  }
  queue_.push_back(std::move(m));
  wake_.notify_one();
}

void ConnectionLog::Run() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      if (pending_.empty()) {
        wake_.wait(hold);
      } else {
        // Messages that come meanwhile do not put the deadlines off.
        auto first = pending_.begin()->second.deadline;
        for (const auto& [port, p] : pending_) first = std::min(first, p.deadline);
        wake_.wait_until(hold, first, [this] { return !queue_.empty() || stopping_; });
      }
    } else {
      Message m = std::move(queue_.front());
      queue_.pop_front();
      hold.unlock();
      Handle(m);
      hold.lock();
    }
    hold.unlock();
    FlushExpired(std::chrono::steady_clock::now());
    hold.lock();
  }
  hold.unlock();
  while (!pending_.empty()) FlushPending(pending_.begin()->first);
}

void ConnectionLog::FlushExpired(std::chrono::steady_clock::time_point now) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    auto next = std::next(it);
    if (it->second.deadline <= now) FlushPending(it->first);
    it = next;
  }
}

void ConnectionLog::FlushPending(const std::string& port, const std::string& next) {
  auto it = pending_.find(port);
  if (it == pending_.end()) return;
  std::string line = port + ": " + it->second.text + (next.empty() ? "" : "; " + next);
  pending_.erase(it);
  log_(line);
}

void ConnectionLog::Handle(const Message& m) {
  if (StartsWith(m.text, kRetryLead) || StartsWith(m.text, kNextLead)) {
    std::string next = StartsWith(m.text, kRetryLead) ? "retry in " + m.text.substr(sizeof kRetryLead - 1)
                                                      : m.text.substr(sizeof kNextLead - 1);
    if (pending_.count(m.port) != 0) {
      FlushPending(m.port, next);
    } else {
      log_(m.port + ": " + (StartsWith(m.text, kRetryLead) ? "connect failed; " : "") + next);
    }
    return;
  }
  if (StartsWith(m.text, kFailoverLead)) {
    FlushPending(m.port);
    log_(m.port + ": " + m.text.substr(sizeof kFailoverLead - 1));
    return;
  }
  bool failure = IsFailure(m.text);
  bool shown = !failure && (IsConnectionStatusText(m.text) || IsProgress(m.text));
  if (!failure && !shown) return;
  FlushPending(m.port);
  if (failure) pending_[m.port] = {m.text, std::chrono::steady_clock::now() + kJoinWait};
  else log_(m.port + ": " + m.text);
}
