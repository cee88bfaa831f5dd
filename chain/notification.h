// Progress records of a connection attempt: the proxy pipe and the proxy
// clients post one Notification per step to an optional NotificationSink,
// which the control plane's sessions relay to user mode unchanged.
#pragma once

#include "platform/ke/ntdef.h"

// Fixed layout, copied to user mode as it is.
struct Notification {
  LONG code;
  LONG value;
  char text[192];  // NUL-terminated, at most 191 characters
};
static_assert(sizeof(Notification) == 200);

class NotificationSink {
 public:
  // The sink copies what it keeps; the record lives only during the call.
  virtual void notify(const Notification* notification) = 0;

 protected:
  ~NotificationSink() = default;
};

// Codes: group x 0x10000 + failure flag 0x8000 + number; number 0x7FFF ends
// the group's report. Group 3 is the target's name lookup, group 5 the
// connection through the proxy (or the direct one).
enum NotificationCode : LONG {
  NOTIFY_LOOKUP_START = 0x30001,
  NOTIFY_LOOKUP_FAILED = 0x30003,
  NOTIFY_LOOKUP_END = 0x37FFF,
  NOTIFY_PROXY_START = 0x50001,
  NOTIFY_PROXY_NONE = 0x50002,
  NOTIFY_PROXY_CONNECTING = 0x50003,
  NOTIFY_PROXY_CONNECTED = 0x50004,
  NOTIFY_PROXY_ADDRESS = 0x50006,
  NOTIFY_PROXY_PORT = 0x50007,
  NOTIFY_TARGET_CONNECTING = 0x50014,
  NOTIFY_TARGET_CONNECTED = 0x50015,
  NOTIFY_PROXY_END = 0x57FFF,
  NOTIFY_PROXY_AUTH_METHOD_UNSUPPORTED = 0x58005,
  NOTIFY_PROXY_CONNECT_FAILED = 0x58008,
  NOTIFY_PROXY_SEND_FAILED = 0x5800B,
  NOTIFY_PROXY_RECEIVE_FAILED = 0x5800C,
  NOTIFY_PROXY_BAD_RESPONSE = 0x5800D,
  NOTIFY_PROXY_AUTH_FAILED = 0x5800E,
  NOTIFY_PROXY_REFUSED = 0x5800F,
  NOTIFY_PROXY_BAD_ADDRESS_TYPE = 0x58010,
  NOTIFY_PROXY_CREDENTIALS_MISSING = 0x58011,
  NOTIFY_PROXY_INTERNAL_ERROR = 0x58012,
  NOTIFY_TARGET_CONNECT_FAILED = 0x58016,
};

// The proxy type names as they appear in settings and notifications.
inline constexpr char kProxyTypeSocks4[] = "SOCKS v4";
inline constexpr char kProxyTypeSocks5[] = "SOCKS v5";
inline constexpr char kProxyTypeHttps[] = "HTTPS";

// Builds the record on the stack (text cut to 191 characters, null text =
// empty) and hands it to sink; nothing when sink is null.
void PostNotification(NotificationSink* sink, LONG code, LONG value, const char* text);
