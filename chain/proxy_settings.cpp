// The proxy server's settings from the global key. The password is stored
// scrambled; it is unscrambled here into the client's memory only, and never
// written to a log line or a notification.
#include <cstring>

#include "chain/proxy_protocol.h"
#include "core/password_scramble.h"
#include "core/registry_settings.h"
#include "core/scramble_settings.h"
#include "core/secure_wipe.h"

// PASSIVE_LEVEL (registry access).
bool ProxyProtocol::LoadSettings() {
  proxyHost_[0] = '\0';
  ReadGlobalString("ProxyServerIP", proxyHost_, 255, "");
  ULONG port = 0;
  ReadGlobalDword("ProxyServerPort", &port, 0);
  if (proxyHost_[0] == '\0' || port > 65535) return false;
  proxyPort_ = port != 0 ? USHORT(port) : defaultPort_;
  login_[0] = '\0';
  ReadGlobalString("ProxyServerLogin", login_, 255, "");
  SecureWipe(password_, sizeof password_);
  ReadGlobalString("ProxyServerPassword", password_, 255, "");
  if (password_[0] != '\0') {
    char context[kScrambleContextSize];
    ReadProxyServerPasswordContext(context);
    if (!UnscramblePassword(context, login_, password_)) SecureWipe(password_, sizeof password_);
  }
  return true;
}
