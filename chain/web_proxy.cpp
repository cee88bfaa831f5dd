// The HTTP CONNECT client: the request with its optional Basic
// authorisation, and the reply read line by line.
#include "chain/web_proxy.h"

#include <cstdio>
#include <cstring>

#include "core/base64.h"
#include "core/secure_wipe.h"
#include "platform/ke/pool.h"

namespace {
constexpr ULONG kTagDdk = PoolTag("Ddk ");
constexpr char kUserAgentName[] = "Zorvane-Client";
constexpr char kProductVersion[] = "4.8.4";
}  // namespace

WebProxy::WebProxy(StreamSocket* inner, StreamSocketEventSink* owner) : ProxyProtocol(inner, owner, kProxyTypeHttps) {
  defaultPort_ = kDefaultPort;
}

// The line buffer may have held the credentials.
WebProxy::~WebProxy() { SecureWipe(line_, sizeof line_); }

int WebProxy::Base64Encode(const char* text, char* out, int room) {
  return ::Base64Encode(reinterpret_cast<const UCHAR*>(text), int(std::strlen(text)), out, room);
}

int WebProxy::Step(int event) {
  switch (state_) {
    case kIdle:
    case kClosing:
      return 0;
    case kConnecting:
      return event == kEventStart ? SendConnectRequest() : SOCKERR_FAILED;
    case 2:
    case 3:
      return ReadResponse(event);
    default:
      notify(NOTIFY_PROXY_INTERNAL_ERROR, 0, nullptr);
      return Fail(SOCKERR_FAILED, "WebProxy: internal error processing response from server; aborting");
  }
}

int WebProxy::SendConnectRequest() {
  int length = std::snprintf(line_, sizeof line_, "CONNECT %s:%d HTTP/%d.%d\r\nHOST:\r\nUser-Agent: %s/%s\r\n",
                             targetHost_, targetAddress_.port, 1, 1, kUserAgentName, kProductVersion);
  bool fits = length > 0 && length < kLineSize;
  if (fits && (login_[0] != '\0' || password_[0] != '\0')) {
    SIZE_T loginLength = std::strlen(login_);
    SIZE_T passwordLength = std::strlen(password_);
    SIZE_T scratchSize = loginLength + passwordLength + 2;
    auto* scratch = static_cast<char*>(ExAllocatePoolWithTag(NonPagedPool, scratchSize, kTagDdk));
    if (scratch != nullptr) {
      std::snprintf(scratch, scratchSize, "%s:%s", login_, password_);
      static constexpr char kHeader[] = "Proxy-Authorization: Basic ";
      int encoded = Base64EncodedLength(int(scratchSize - 1));
      // The header, its Base64 text, CR LF, the closing CR LF and the NUL.
      if (length + int(sizeof kHeader - 1) + encoded + 5 <= kLineSize) {
        std::memcpy(line_ + length, kHeader, sizeof kHeader - 1);
        length += int(sizeof kHeader - 1);
        length += Base64Encode(scratch, line_ + length, kLineSize - length);
        std::memcpy(line_ + length, "\r\n", 3);
        length += 2;
      } else {
        fits = false;
      }
      SecureWipe(scratch, scratchSize);
      ExFreePoolWithTag(scratch, kTagDdk);
    }
  }
  if (!fits || length + 3 > kLineSize) {
    int needed = length;
    SecureWipe(line_, sizeof line_);
    notify(NOTIFY_PROXY_SEND_FAILED, SOCKERR_FAILED, nullptr);
    return Fail(SOCKERR_FAILED, "WebProxy: CONNECT request exceeds buffer size (%d vs. %d bytes); closing", needed,
                kLineSize);
  }
  std::memcpy(line_ + length, "\r\n", 3);
  length += 2;
  inner_->ReceiveNotify(true, false);
  held_ = 0;
  int sent = inner_->Send(line_, USHORT(length));
  SecureWipe(line_, sizeof line_);
  if (sent == length) {
    state_ = 2;
    notify(NOTIFY_TARGET_CONNECTING, targetAddress_.port, targetHost_);
    return sent;
  }
  notify(NOTIFY_PROXY_SEND_FAILED, sent, nullptr);
  return Fail(sent < 0 ? sent : SOCKERR_FAILED, "WebProxy: Error %d sending connect request (closing)", sent);
}

int WebProxy::ReadResponse(int event) {
  for (;;) {
    int room = kLineSize - 1 - held_;
    if (room <= 0) {
      notify(NOTIFY_PROXY_BAD_RESPONSE, 0, kProxyTypeHttps);
      return Fail(SOCKERR_UNSUPPORTED, "WebProxy: invalid response from server; line too long (closing)");
    }
    int n = inner_->Peek(line_ + held_, USHORT(room));
    if (n < 0) {
      // Once the proxy has closed, the close itself is the outcome.
      if (event == kEventClosed) return 0;
      notify(NOTIFY_PROXY_RECEIVE_FAILED, n, nullptr);
      return Fail(n, "WebProxy: Error %d reading response from server (closing)", n);
    }
    if (n == 0) return 0;
    if (n > room) n = room;
    line_[held_ + n] = '\0';
    auto* feed = static_cast<char*>(std::memchr(line_ + held_, '\n', SIZE_T(n)));
    if (feed == nullptr) {
      inner_->Receive(nullptr, USHORT(n));
      held_ += n;
      return 0;
    }
    int take = int(feed - (line_ + held_)) + 1;
    inner_->Receive(nullptr, USHORT(take));
    *feed = '\0';
    if (feed > line_ && feed[-1] == '\r') feed[-1] = '\0';
    int result = HandleLine(line_);
    if (result < 0) return result;
    held_ = 0;
    if (state_ == kTunnel) return 0;  // what follows is tunnel data
  }
}

int WebProxy::HandleLine(char* line) {
  if (state_ == 2) {
    HttpStatusLine s = ScanHttpStatusLine(line);
    if (s.converted < 3) {
      notify(NOTIFY_PROXY_BAD_RESPONSE, s.converted, kProxyTypeHttps);
      return Fail(SOCKERR_FAILED, "WebProxy: Invalid response status line (closing)");
    }
    if (s.major != 1) {
      notify(NOTIFY_PROXY_BAD_RESPONSE, s.major, kProxyTypeHttps);
      return Fail(SOCKERR_FAILED, "WebProxy: unsupported proxy server version %d.%d (closing)", s.major, s.minor);
    }
    if (s.status == 200) {
      state_ = 3;
      return 0;
    }
    notify(NOTIFY_PROXY_REFUSED, s.status, nullptr);
    notify(NOTIFY_TARGET_CONNECT_FAILED, SOCKERR_REFUSED, targetHost_);
    return FailForTarget(SOCKERR_REFUSED, nullptr, "WebProxy: proxy server failed connection, status %d (%s)", s.status,
                line + s.reasonOffset);
  }
  if (state_ == 3) {
    if (line[0] != '\0') return 0;
    Info("WebProxy: proxy server connected to %s:%d", targetHost_, targetAddress_.port);
    TunnelOpened(targetHost_);
    return 0;
  }
  return 0;
}
