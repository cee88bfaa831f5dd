// The SOCKS version 4 client; a target known only by name goes as SOCKS 4a
// (address 0.0.0.1 and the name after the user id).
#include <cstring>

#include "chain/socks_clients.h"
#include "chain/socks_replies.h"

SOCKSv4::SOCKSv4(StreamSocket* inner, StreamSocketEventSink* owner) : ProxyProtocol(inner, owner, kProxyTypeSocks4) {
  defaultPort_ = 1080;
}

int SOCKSv4::Step(int event) {
  switch (state_) {
    case kIdle:
    case kClosing:
      return 0;
    case kConnecting:
      return event == kEventStart ? SendConnectRequest() : SOCKERR_FAILED;
    case 2:
      return ReadResponse(event);
    default:
      notify(NOTIFY_PROXY_INTERNAL_ERROR, 0, nullptr);
      return Fail(SOCKERR_FAILED, "SOCKSv4: internal error processing response from server; aborting");
  }
}

int SOCKSv4::SendConnectRequest() {
  SIZE_T loginLength = std::strlen(login_);
  SIZE_T targetLength = std::strlen(targetHost_);
  USHORT n = USHORT(loginLength + targetLength + 10);
  if (n > kBufferSize) {
    notify(NOTIFY_PROXY_SEND_FAILED, SOCKERR_FAILED, nullptr);
    return Fail(SOCKERR_FAILED, "SOCKSv4: CONNECT request exceeds buffer size (%d vs. %d bytes); closing", n,
                kBufferSize);
  }
  int at = 0;
  buffer_[at++] = 4;
  buffer_[at++] = 1;
  buffer_[at++] = UCHAR(targetAddress_.port >> 8);
  buffer_[at++] = UCHAR(targetAddress_.port);
  ULONG a = targetAddress_.address != 0 ? targetAddress_.address : 1;
  buffer_[at++] = UCHAR(a >> 24);
  buffer_[at++] = UCHAR(a >> 16);
  buffer_[at++] = UCHAR(a >> 8);
  buffer_[at++] = UCHAR(a);
  std::memcpy(buffer_ + at, login_, loginLength + 1);
  at += int(loginLength) + 1;
  if (targetAddress_.address == 0) {
    std::memcpy(buffer_ + at, targetHost_, targetLength + 1);
    at += int(targetLength) + 1;
  }
  received_ = 0;
  int r = SendMessage(buffer_, at, "SOCKSv4: Error %d sending CONNECT request (closing)");
  if (r < 0) return r;
  state_ = 2;
  notify(NOTIFY_TARGET_CONNECTING, targetAddress_.port, targetHost_);
  return r;
}

int SOCKSv4::ReadResponse(int event) {
  if (received_ < kReplySize) {
    int n = inner_->Receive(buffer_ + received_, USHORT(kReplySize - received_));
    if (n < 0) {
      if (event == kEventClosed) n = 0;  // the close itself is the outcome
      else {
        notify(NOTIFY_PROXY_RECEIVE_FAILED, n, nullptr);
        return Fail(n, "SOCKSv4: Error %d reading response from server (closing)", n);
      }
    }
    if (n > kReplySize - received_) n = kReplySize - received_;
    received_ += n;
  }
  if (received_ < kReplySize) {
    if (event == kEventClosed) notify(NOTIFY_PROXY_BAD_RESPONSE, -1, kProxyTypeSocks4);
    return 0;
  }
  const UCHAR* b = buffer_;
  if (b[0] != 0) {
    notify(NOTIFY_PROXY_BAD_RESPONSE, b[0], kProxyTypeSocks4);
    return Fail(SOCKERR_FAILED, "Invalid response received from SOCKSv4 server");
  }
  ULONG address = ULONG(b[4]) << 24 | ULONG(b[5]) << 16 | ULONG(b[6]) << 8 | b[7];
  if (address != 0 && targetAddress_.address == 0) targetAddress_.address = address;
  int code = b[1];
  if (code != 90) {
    const char* suffix = code == 91   ? " (request rejected by server or failed)"
                         : code == 92 ? " (server could not connect to IDENT service on client)"
                         : code == 93 ? " (user ID in request did not match user ID reported by IDENT service on client)"
                                      : "";
    notify(NOTIFY_PROXY_REFUSED, code, nullptr);
    notify(NOTIFY_TARGET_CONNECT_FAILED, SOCKERR_REFUSED, targetHost_);
    char reason[128];
    SocksReplyReason(4, code, reason, sizeof reason);
    return FailForTarget(SOCKERR_REFUSED, reason, "Connection refused by SOCKSv4 server; error %d%s", code, suffix);
  }
  Info("SOCKSv4 server connected to %s:%d", targetHost_, targetAddress_.port);
  TunnelOpened(targetHost_);
  return 0;
}
