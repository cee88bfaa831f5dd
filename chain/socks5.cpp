// The SOCKS version 5 client: method selection (only user name and password
// is offered), the user name and password exchange, and CONNECT by IPv4
// address or by name.
#include <cstdio>
#include <cstring>

#include "chain/socks_clients.h"
#include "chain/socks_replies.h"
#include "core/secure_wipe.h"

namespace {
constexpr USHORT kSocksDefaultPort = 1080;
}

SOCKSv5::SOCKSv5(StreamSocket* inner, StreamSocketEventSink* owner) : ProxyProtocol(inner, owner, kProxyTypeSocks5) {
  defaultPort_ = kSocksDefaultPort;
}

// The buffer may have held the credentials.
SOCKSv5::~SOCKSv5() { SecureWipe(buffer_, sizeof buffer_); }

int SOCKSv5::Step(int event) {
  switch (state_) {
    case kIdle:
    case kClosing:
      return 0;
    case kConnecting:
      return event == kEventStart ? SendMethodRequest() : SOCKERR_FAILED;
    case 2:
    case 3:
    case 4:
    case 5:
      return ReadResponse(event);
    default:
      notify(NOTIFY_PROXY_INTERNAL_ERROR, 0, nullptr);
      return Fail(SOCKERR_FAILED, "SOCKSv5: internal error processing response from server; aborting");
  }
}

// With credentials only user name and password is offered. Without them
// "no authentication" is offered as well: a proxy that needs none would
// otherwise refuse every method, and one that needs credentials still picks
// method 2 and the missing credentials are reported.
int SOCKSv5::SendMethodRequest() {
  static const UCHAR withCredentials[3] = {5, 1, 2};
  static const UCHAR withoutCredentials[4] = {5, 2, 0, 2};
  bool credentials = login_[0] != '\0' && password_[0] != '\0';
  received_ = 0;
  int r = credentials ? SendMessage(withCredentials, 3, "SOCKSv5: Error %d sending select method request (closing)")
                      : SendMessage(withoutCredentials, 4, "SOCKSv5: Error %d sending select method request (closing)");
  if (r < 0) return r;
  state_ = 2;
  expected_ = 2;
  return r;
}

int SOCKSv5::UnsupportedMethod(int method) {
  notify(NOTIFY_PROXY_AUTH_METHOD_UNSUPPORTED, method, nullptr);
  return Fail(SOCKERR_FAILED, "SOCKSv5: unsupported authentication method %d (closing)", method);
}

int SOCKSv5::SendAuthRequest(int method) {
  if (method != 2) return UnsupportedMethod(method);
  if (login_[0] == '\0' || password_[0] == '\0') {
    notify(NOTIFY_PROXY_CREDENTIALS_MISSING, 0, nullptr);
    return Fail(SOCKERR_UNSUPPORTED, "SOCKSv5: username/password required but not supplied (closing)");
  }
  // Both texts hold at most 255 characters, so 3 + 255 + 255 bytes fit.
  SIZE_T loginLength = std::strlen(login_);
  SIZE_T passwordLength = std::strlen(password_);
  int n = 0;
  buffer_[n++] = 1;
  buffer_[n++] = UCHAR(loginLength);
  std::memcpy(buffer_ + n, login_, loginLength);
  n += int(loginLength);
  buffer_[n++] = UCHAR(passwordLength);
  std::memcpy(buffer_ + n, password_, passwordLength);
  n += int(passwordLength);
  received_ = 0;
  int r = SendMessage(buffer_, n, "SOCKSv5: Error %d sending authentication request (closing)");
  SecureWipe(buffer_, SIZE_T(n));
  if (r < 0) return r;
  state_ = 3;
  expected_ = 2;
  return r;
}

int SOCKSv5::SendConnectRequest() {
  int n = 0;
  buffer_[n++] = 5;
  buffer_[n++] = 1;
  buffer_[n++] = 0;
  if (targetAddress_.address != 0) {
    buffer_[n++] = 1;
    ULONG a = targetAddress_.address;
    buffer_[n++] = UCHAR(a >> 24);
    buffer_[n++] = UCHAR(a >> 16);
    buffer_[n++] = UCHAR(a >> 8);
    buffer_[n++] = UCHAR(a);
  } else {
    SIZE_T length = std::strlen(targetHost_);  // at most 255
    buffer_[n++] = 3;
    buffer_[n++] = UCHAR(length);
    std::memcpy(buffer_ + n, targetHost_, length & 0xFF);
    n += int(length & 0xFF);
  }
  buffer_[n++] = UCHAR(targetAddress_.port >> 8);
  buffer_[n++] = UCHAR(targetAddress_.port);
  received_ = 0;
  int r = SendMessage(buffer_, n, "SOCKSv5: Error %d sending connect request for %s (closing)", targetHost_);
  if (r < 0) return r;
  state_ = 4;
  expected_ = 5;
  notify(NOTIFY_TARGET_CONNECTING, targetAddress_.port, targetHost_);
  return r;
}

int SOCKSv5::ReadResponse(int event) {
  if (expected_ > 0) {
    // expected_ never reaches past the buffer: the longest reply is 5 + 257.
    int n = inner_->Receive(buffer_ + received_, USHORT(expected_));
    if (n < 0) {
      if (event == kEventClosed) n = 0;  // the close itself is the outcome
      else {
        notify(NOTIFY_PROXY_RECEIVE_FAILED, n, nullptr);
        return Fail(n, "SOCKSv5: Error %d reading response from server (closing)", n);
      }
    }
    if (n > expected_) n = expected_;
    received_ += n;
    expected_ -= n;
  }
  if (expected_ == 0) {
    switch (state_) {
      case 2: return HandleMethodResponse();
      case 3: return HandleAuthResponse();
      case 4: return HandleConnectResponse();
      case 5: return HandleConnectAddress();
      default: return 0;
    }
  }
  if (event == kEventClosed) notify(NOTIFY_PROXY_BAD_RESPONSE, -1, kProxyTypeSocks5);
  return 0;
}

int SOCKSv5::HandleMethodResponse() {
  if (buffer_[0] != 5) {
    notify(NOTIFY_PROXY_BAD_RESPONSE, buffer_[0], kProxyTypeSocks5);
    return Fail(SOCKERR_FAILED, "SOCKSv5: Invalid select method response (closing)");
  }
  int method = buffer_[1];
  if (method == 0) {
    Info("SOCKSv5: no authentication required");
    return SendConnectRequest();
  }
  if (method == 2) {
    Info("SOCKSv5: username/password authentication");
    return SendAuthRequest(2);
  }
  return UnsupportedMethod(method);
}

int SOCKSv5::HandleAuthResponse() {
  if (buffer_[0] != 1) {
    notify(NOTIFY_PROXY_BAD_RESPONSE, buffer_[0], kProxyTypeSocks5);
    return Fail(SOCKERR_FAILED, "SOCKSv5: invalid authentication method response (closing)");
  }
  if (buffer_[1] != 0) {
    notify(NOTIFY_PROXY_AUTH_FAILED, buffer_[1], nullptr);
    char reason[96];
    std::snprintf(reason, sizeof reason, "user name and password rejected (SOCKS authentication status %d)",
                  buffer_[1]);
    return FailBecause(SOCKERR_FAILED, reason, "SOCKSv5: authentication failed, status %d (closing)", buffer_[1]);
  }
  Info("SOCKSv5: authentication succeeded");
  return SendConnectRequest();
}

int SOCKSv5::HandleConnectResponse() {
  if (buffer_[0] != 5) {
    notify(NOTIFY_PROXY_BAD_RESPONSE, buffer_[0], kProxyTypeSocks5);
    return Fail(SOCKERR_FAILED, "SOCKSv5: invalid connect response (closing)");
  }
  if (buffer_[1] != 0) {
    notify(NOTIFY_PROXY_REFUSED, buffer_[1], nullptr);
    notify(NOTIFY_TARGET_CONNECT_FAILED, SOCKERR_REFUSED, targetHost_);
    char reason[96];
    SocksReplyReason(5, buffer_[1], reason, sizeof reason);
    return FailForTarget(SOCKERR_REFUSED, reason, "SOCKSv5: connection failed, status %d (closing)", buffer_[1]);
  }
  switch (buffer_[3]) {
    case 1: expected_ = 5; break;
    case 3: expected_ = buffer_[4] + 2; break;
    case 4: expected_ = 17; break;
    default:
      notify(NOTIFY_PROXY_BAD_ADDRESS_TYPE, buffer_[3], nullptr);
      notify(NOTIFY_TARGET_CONNECT_FAILED, SOCKERR_BAD_ADDRESS, targetHost_);
      return Fail(SOCKERR_BAD_ADDRESS, "SOCKSv5: invalid address type %d (closing)", buffer_[3]);
  }
  state_ = 5;
  return 0;
}

int SOCKSv5::HandleConnectAddress() {
  Info("SOCKSv5: connect to %s:%u", targetHost_, unsigned(targetAddress_.port));
  const UCHAR* b = buffer_;
  switch (b[3]) {
    case 1: {
      unsigned port = unsigned(b[8]) << 8 | b[9];
      Info("SOCKSv5: proxy server returned %u.%u.%u.%u:%u", b[4], b[5], b[6], b[7], port);
      if (targetAddress_.address == 0) {
        targetAddress_.address = ULONG(b[4]) << 24 | ULONG(b[5]) << 16 | ULONG(b[6]) << 8 | b[7];
        targetAddress_.port = USHORT(port);
      }
      break;
    }
    case 3: {
      int length = b[4];
      unsigned port = unsigned(b[5 + length]) << 8 | b[6 + length];
      Info("SOCKSv5: proxy server returned %-*.*s:%u", length, length, reinterpret_cast<const char*>(b + 5), port);
      break;
    }
    case 4: {
      unsigned g[8];
      for (int i = 0; i < 8; ++i) g[i] = unsigned(b[4 + 2 * i]) << 8 | b[5 + 2 * i];
      unsigned port = unsigned(b[20]) << 8 | b[21];
      Info("SOCKSv5: proxy server returned %04X:%04X:%04X:%04X:%04X:%04X:%04X:%04X %u", g[0], g[1], g[2], g[3], g[4],
           g[5], g[6], g[7], port);
      break;
    }
    default:
      notify(NOTIFY_PROXY_BAD_ADDRESS_TYPE, b[3], nullptr);
      notify(NOTIFY_TARGET_CONNECT_FAILED, SOCKERR_BAD_ADDRESS, targetHost_);
      return Fail(SOCKERR_BAD_ADDRESS, "SOCKSv5: proxy server returned invalid address type %d (closing)", b[3]);
  }
  char dotted[16];
  ULONG a = targetAddress_.address;
  std::snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", unsigned(a >> 24), unsigned(a >> 16 & 0xFF),
                unsigned(a >> 8 & 0xFF), unsigned(a & 0xFF));
  TunnelOpened(dotted);
  return 0;
}
