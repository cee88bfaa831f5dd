// The proxy clients' shared frame: connecting to the proxy server, the
// inner socket's connection events, closing, the failure path and the log
// lines.
#include "chain/proxy_protocol.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/secure_wipe.h"
#include "platform/ke/pool.h"

namespace {
constexpr ULONG kTagDdk = PoolTag("Ddk ");

void CopyText(char* destination, const char* text) {
  SIZE_T n = text != nullptr ? std::strlen(text) : 0;
  if (n > ProxyProtocol::kTextSize - 1) n = ProxyProtocol::kTextSize - 1;
  if (n > 0) std::memcpy(destination, text, n);
  destination[n] = '\0';
}
}  // namespace

void* ProxyProtocol::operator new(SIZE_T bytes) noexcept { return ExAllocatePoolWithTag(NonPagedPool, bytes, kTagDdk); }
void ProxyProtocol::operator delete(void* p) noexcept {
  if (p != nullptr) ExFreePoolWithTag(p, kTagDdk);
}

ProxyProtocol::ProxyProtocol(StreamSocket* inner, StreamSocketEventSink* owner, const char* typeName)
    : inner_(inner), owner_(owner), typeName_(typeName) {}

ProxyProtocol::~ProxyProtocol() { SecureWipe(password_, sizeof password_); }

ULONG ProxyProtocol::ReadTargetAddress(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if ((*p < '0' || *p > '9') && *p != '.') return 0;
  }
  ULONG address = 0;
  ULONG part = 0;
  int index = 0;
  for (const char* p = text;; ++p) {
    if (*p == '.' || *p == '\0') {
      if (index < 4) address |= (part & 0xFF) << (24 - 8 * index);
      ++index;
      part = 0;
      if (*p == '\0') break;
    } else {
      part = part * 10 + ULONG(*p - '0');
    }
  }
  return address;
}

int ProxyProtocol::WinsockErrorOf(int result) {
  switch (result) {
    case 0: return 0;
    case -1: case -4: return 10055;
    case -3: return 10043;
    case -6: return 10056;
    case -7: return 10047;
    case -8: case -11: return 10040;
    case -9: return 10057;
    case -10: return 10060;
    case -12: return 10061;
    case -13: return 10048;
    case -14: return 10038;
    default: return 10013;
  }
}

void ProxyProtocol::SetFailureText(const char* line, bool forTarget) {
  static constexpr const char* kLeads[] = {"SOCKSv5: ", "SOCKSv4: ", "WebProxy: ", "ProxyProtocol: "};
  static constexpr const char* kEnds[] = {" (closing)", "; closing", "; aborting"};
  const char* reason = line;
  for (const char* lead : kLeads) {
    SIZE_T n = std::strlen(lead);
    if (std::strncmp(reason, lead, n) == 0) {
      reason += n;
      break;
    }
  }
  SIZE_T length = std::strlen(reason);
  for (const char* end : kEnds) {
    SIZE_T n = std::strlen(end);
    if (length >= n && std::strcmp(reason + length - n, end) == 0) {
      length -= n;
      break;
    }
  }
  SetFailureReason(reason, length, forTarget);
}

void ProxyProtocol::ProxyName(char* out, SIZE_T size) const {
  if (out == nullptr || size == 0) return;
  if (std::snprintf(out, size, "%s proxy %s:%u", typeName_, proxyHost_, unsigned(proxyPort_)) < 0) out[0] = '\0';
}

void ProxyProtocol::SetFailureReason(const char* reason, SIZE_T length, bool forTarget) {
  // Cut to the buffer: a long proxy name leaves less of the reason.
  char name[kTextSize];
  ProxyName(name, sizeof name);
  int n = forTarget ? std::snprintf(failureText_, sizeof failureText_, "%.80s:%u through %s: %.*s", targetHost_,
                                    unsigned(targetAddress_.port), name, int(length), reason)
                    : std::snprintf(failureText_, sizeof failureText_, "%s: %.*s", name, int(length), reason);
  if (n < 0) failureText_[0] = '\0';
}

void ProxyProtocol::SetUnreachable(int result) {
  // The socket's own words, without the transport's name in front.
  static constexpr char kLead[] = "WINSOCK: ";
  char text[160];
  SocketErrorText(result, ULONG(inner_ != nullptr ? inner_->GetLastError() : 0), text, sizeof text);
  const char* reason = std::strncmp(text, kLead, sizeof kLead - 1) == 0 ? text + sizeof kLead - 1 : text;
  if (*reason == '\0') reason = "connection failed";
  SetFailureReason(reason, std::strlen(reason));
}

int ProxyProtocol::HandshakeTimedOut(ULONG limitMs) {
  if (!InHandshake()) return 0;
  notify(NOTIFY_PROXY_RECEIVE_FAILED, SOCKERR_NO_RESPONSE, nullptr);
  return Fail(SOCKERR_NO_RESPONSE, "ProxyProtocol: no complete answer from the proxy server within %lu s (closing)",
              static_cast<unsigned long>(limitMs / 1000));
}

void ProxyProtocol::Info(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(logLine_, sizeof logLine_, format, args);
  va_end(args);
  if (owner_ != nullptr) owner_->announceDebug(logLine_);
}

bool ProxyProtocol::SetServer(const char* host, USHORT port, const char* login, const char* password) {
  CopyText(proxyHost_, host);
  CopyText(login_, login);
  SecureWipe(password_, sizeof password_);
  CopyText(password_, password);
  proxyPort_ = port != 0 ? port : defaultPort_;
  lastError_ = 0;
  return true;
}

void ProxyProtocol::ReportOpened(int status) {
  if (owner_ == nullptr) return;
  SocketAddress remote;
  USHORT port = 0;
  if (inner_ != nullptr) {
    if (SocketAddress* a = inner_->GetRemoteAddress()) remote = *a;
    port = inner_->GetRemotePort();
  }
  owner_->ConnectionOpened(status, &remote, port);
}

// The inner socket does not report a close that it was asked for, so a
// pending failure is handed over as soon as the inner Close returns (unless
// the inner socket's own ConnectionClosed is being handled, which does it).
void ProxyProtocol::DeliverPendingFailure() {
  if (state_ != kClosing || inClosedEvent_) return;
  int failure = pendingFailure_;
  pendingFailure_ = 0;
  state_ = kIdle;
  if (failure != 0 && asynchronous_) ReportOpened(failure);
}

int ProxyProtocol::Fail(int code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int r = FailWith(code, nullptr, false, format, args);
  va_end(args);
  return r;
}

int ProxyProtocol::FailBecause(int code, const char* reason, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int r = FailWith(code, reason, false, format, args);
  va_end(args);
  return r;
}

int ProxyProtocol::FailForTarget(int code, const char* reason, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int r = FailWith(code, reason, true, format, args);
  va_end(args);
  return r;
}

int ProxyProtocol::FailWith(int code, const char* reason, bool forTarget, const char* format, va_list args) {
  lastError_ = WinsockErrorOf(code);
  if (format != nullptr) {
    std::vsnprintf(logLine_, sizeof logLine_, format, args);
    if (reason != nullptr) {
      SetFailureReason(reason, std::strlen(reason), forTarget);
    } else {
      SetFailureText(logLine_, forTarget);
    }
    if (owner_ != nullptr) owner_->announceDebug(logLine_);
  }
  if (state_ >= 2 && state_ <= kTunnel) {
    state_ = kClosing;
    pendingFailure_ = code;
    if (inner_ != nullptr) inner_->Close();
    DeliverPendingFailure();
  } else if (state_ == kIdle || state_ == kConnecting) {
    state_ = kIdle;
    if (asynchronous_) ReportOpened(code);
  }
  notify(NOTIFY_PROXY_END, 0, nullptr);
  return code;
}

void ProxyProtocol::TunnelOpened(const char* targetText) {
  state_ = kTunnel;
  notify(NOTIFY_PROXY_ADDRESS, LONG(ReadTargetAddress(proxyHost_)), typeName_);
  notify(NOTIFY_PROXY_PORT, proxyPort_, typeName_);
  notify(NOTIFY_TARGET_CONNECTED, targetAddress_.port, targetText);
  notify(NOTIFY_PROXY_END, 0, nullptr);
  if (asynchronous_) ReportOpened(0);
}

int ProxyProtocol::SendMessage(const UCHAR* data, int length, const char* errorFormat, const char* errorText) {
  inner_->ReceiveNotify(true, false);
  int sent = inner_->Send(data, USHORT(length));
  if (sent == length) return sent;
  notify(NOTIFY_PROXY_SEND_FAILED, sent, nullptr);
  int code = sent < 0 ? sent : SOCKERR_FAILED;
  return errorText != nullptr ? Fail(code, errorFormat, sent, errorText) : Fail(code, errorFormat, sent);
}

int ProxyProtocol::ConnectTo(const char* target, USHORT port) {
  int result;
  if (state_ != kIdle) {
    lastError_ = 10056;
    result = SOCKERR_UNSUPPORTED;
  } else {
    asynchronous_ = true;
    pendingFailure_ = 0;
    failureText_[0] = '\0';
    CopyText(targetHost_, target);
    targetAddress_.address = ReadTargetAddress(targetHost_);
    targetAddress_.port = port;
    notify(NOTIFY_PROXY_CONNECTING, proxyPort_, proxyHost_);
    // The state is set first: an inner socket may report from inside ConnectTo.
    state_ = kConnecting;
    result = inner_ != nullptr ? inner_->ConnectTo(proxyHost_, proxyPort_) : SOCKERR_NO_MEMORY;
    if (result != 0) {
      if (state_ == kConnecting) state_ = kIdle;
      if (inner_ != nullptr) lastError_ = inner_->GetLastError();
      SetUnreachable(result);
    }
  }
  if (result != 0) {
    Info("ProxyProtocol: error %d connecting to server %s:%d", result, proxyHost_, proxyPort_);
    notify(NOTIFY_PROXY_CONNECT_FAILED, result, proxyHost_);
    notify(NOTIFY_PROXY_END, 0, nullptr);
  }
  return result;
}

int ProxyProtocol::ConnectToSync(const char* target, USHORT port, SocketAddress* out) {
  int result;
  if (state_ != kIdle) {
    result = SOCKERR_UNSUPPORTED;
  } else {
    asynchronous_ = false;
    pendingFailure_ = 0;
    failureText_[0] = '\0';
    CopyText(targetHost_, target);
    targetAddress_.address = ReadTargetAddress(targetHost_);
    targetAddress_.port = port;
    state_ = kConnecting;
    notify(NOTIFY_PROXY_CONNECTING, proxyPort_, proxyHost_);
    SocketAddress proxyAddress;
    result = inner_ != nullptr ? inner_->ConnectToSync(proxyHost_, proxyPort_, &proxyAddress) : SOCKERR_NO_MEMORY;
    if (result == 0) {
      do {
        result = Step(kEventStart);
      } while (result >= 0 && state_ != kIdle && state_ != kTunnel);
      if (state_ == kTunnel) {
        if (out != nullptr) *out = targetAddress_;
        result = 0;
      }
    } else {
      SetUnreachable(result);
      if (state_ == kConnecting) state_ = kIdle;  // nothing was opened: the client serves the next connect
    }
  }
  if (result != 0) {
    Info("ProxyProtocol: error %d connecting to server %s:%d", result, proxyHost_, proxyPort_);
    notify(NOTIFY_PROXY_CONNECT_FAILED, result, proxyHost_);
  }
  return result;
}

int ProxyProtocol::ConnectionOpened(int status, const SocketAddress* address, USHORT port) {
  if (status != 0) {
    // The layers above name the proxy, not the server they asked for.
    SetUnreachable(status);
    Info("ProxyProtocol: error %d connecting to proxy server %s:%d", status, proxyHost_, proxyPort_);
    if (inner_ != nullptr) lastError_ = inner_->GetLastError();
    notify(NOTIFY_PROXY_CONNECT_FAILED, status, proxyHost_);
    if (inner_ != nullptr) inner_->Close();
    state_ = kIdle;
    if (owner_ != nullptr) owner_->ConnectionOpened(status, address, port);
    notify(NOTIFY_PROXY_END, 0, nullptr);
    return 0;
  }
  if (state_ == kConnecting) {
    Info("ProxyProtocol: connected to server %s:%d", proxyHost_, proxyPort_);
    notify(NOTIFY_PROXY_CONNECTED, proxyPort_, proxyHost_);
    Step(kEventStart);
    return 0;
  }
  lastError_ = 10056;
  if (inner_ != nullptr) inner_->Close();
  state_ = kIdle;
  notify(NOTIFY_PROXY_END, 0, nullptr);
  return 0;
}

int ProxyProtocol::ConnectionClosed(int status) {
  inClosedEvent_ = true;
  if (state_ >= 2 && state_ < kTunnel) Step(kEventClosed);
  inClosedEvent_ = false;
  if (state_ >= kConnecting && state_ < kTunnel) {
    Info("ProxyProtocol: proxy server closed the connection (status %d)", status);
    static constexpr char kClosed[] = "the proxy server closed the connection before the tunnel was up";
    SetFailureReason(kClosed, sizeof kClosed - 1);
    state_ = kIdle;
    if (asynchronous_) ReportOpened(SOCKERR_REFUSED);
    lastError_ = 10013;
  } else if (state_ == kClosing && pendingFailure_ != 0) {
    int failure = pendingFailure_;
    pendingFailure_ = 0;
    state_ = kIdle;
    if (asynchronous_) ReportOpened(failure);
  } else {
    state_ = kIdle;
    if (owner_ != nullptr) owner_->ConnectionClosed(status);
  }
  state_ = kIdle;
  return 0;
}

// The inner socket reports no close it was asked for: once its Close
// returns, the client is idle again and serves the next connect.
int ProxyProtocol::Close() {
  int result;
  if (state_ >= kConnecting && state_ < kTunnel) {
    state_ = kClosing;
    pendingFailure_ = 0;
    result = inner_ != nullptr ? inner_->ConnectAbort() : 0;
  } else {
    if (state_ > kIdle) {
      state_ = kClosing;
      pendingFailure_ = 0;
    }
    result = inner_ != nullptr ? inner_->Close() : 0;
  }
  if (state_ == kClosing) state_ = kIdle;
  return result;
}

int ProxyProtocol::LastError() {
  if (lastError_ == 0 && inner_ != nullptr) lastError_ = inner_->GetLastError();
  return lastError_;
}

bool ProxyProtocol::IsConnected() { return state_ == kTunnel; }
bool ProxyProtocol::IsConnecting() { return state_ >= kConnecting && state_ < kTunnel; }
