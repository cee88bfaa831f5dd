// Dialling the server list: the dial text, the address forms of the
// connection and the texts of connect errors.
#include <cstdio>
#include <cstring>

#include "core/registry_settings.h"
#include "core/server_names.h"
#include "net/dotted_address.h"
#include "redirector/telnet_connection.h"
#include "serial/connection_status.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads "digits blanks closer" after an opening bracket at p; the port or 0
// when the form is wrong (no closer, port 0 or above 65535). *after is the
// place behind the closer.
ULONG ReadBracketPort(char* p, char opener, char** after) {
  char closer = opener == '[' ? ']' : ')';
  ULONG port = 0;
  bool digits = false;
  while (IsDigit(*p)) {
    digits = true;
    if (port <= 65535) port = port * 10 + static_cast<ULONG>(*p - '0');
    ++p;
  }
  while (IsBlank(*p)) ++p;
  if (*p != closer || !digits || port == 0 || port > 65535) return 0;
  ++p;
  if (*p == ';') *p = '\0';
  *after = p;
  return port;
}

// The translation text with the host text for its first "%s"; every other
// "%s" is empty, "%%" is one percent sign, and every other character
// (another conversion included) is copied as it stands. The setting is never
// used as a format.
void Translate(const char* pattern, const char* host, char* out, ULONG size) {
  ULONG n = 0;
  bool hostUsed = false;
  for (const char* p = pattern; *p != '\0' && n + 1 < size; ++p) {
    if (p[0] == '%' && p[1] == 's') {
      if (!hostUsed) {
        for (const char* h = host; *h != '\0' && n + 1 < size; ++h) out[n++] = *h;
        hostUsed = true;
      }
      ++p;
    } else if (p[0] == '%' && p[1] == '%') {
      out[n++] = '%';
      ++p;
    } else {
      out[n++] = *p;
    }
  }
  out[n] = '\0';
}

// Takes every name the port does not dial (an IPv6 address, a host and a
// port written with a colon: core/server_names.h) out of a host list in
// place; the number taken, and the first of them in `first` (first.size
// bytes at most).
int DropUndiallableNames(char* list, char* first, size_t firstSize) {
  int dropped = 0;
  char* out = list;
  const char* p = list;
  while (*p != '\0') {
    if (*p == ',' || IsBlank(*p)) {
      *out++ = *p++;
      continue;
    }
    const char* end = p;
    while (*end != '\0' && *end != ',' && !IsBlank(*end)) ++end;
    if (ServerNameFormOf(p, static_cast<SIZE_T>(end - p)) == SERVER_NAME_DIALLABLE) {
      while (p < end) *out++ = *p++;
      continue;
    }
    if (dropped++ == 0 && firstSize > 0) std::snprintf(first, firstSize, "%.*s", int(end - p), p);
    p = end;
  }
  *out = '\0';
  // What is left holds a name, or nothing but separators.
  bool any = false;
  for (const char* q = list; *q != '\0'; ++q) any = any || (*q != ',' && !IsBlank(*q));
  if (!any) list[0] = '\0';
  return dropped;
}

}  // namespace

char* TelnetConnection::ParseServerAddress(char* text, ULONG* port) {
  char* host = text;
  char* end = text;
  while (*end != '\0' && !IsSpace(*end) && *end != '[' && *end != '(' && *end != ',') ++end;
  if (*end != '[' && *end != '(' && end > host && end[-1] == ';') end[-1] = '\0';
  if (*end == ',') {
    *end = '\0';
  } else if (IsSpace(*end)) {
    *end++ = '\0';
    while (IsSpace(*end)) ++end;
  } else if (*end == '[' || *end == '(') {
    char opener = *end;
    *end = '\0';
    char* after = nullptr;
    ULONG p = ReadBracketPort(end + 1, opener, &after);
    if (p == 0) return nullptr;
    *port = p;
  }

  // Dial strings: 12 digits are four groups of three, 17 add a port.
  size_t length = std::strlen(host);
  bool allDigits = length > 0;
  for (size_t i = 0; i < length; ++i) allDigits = allDigits && IsDigit(host[i]);
  if (allDigits && (length == 12 || length == 17)) {
    if (length == 17) {
      ULONG p = 0;
      for (size_t i = 12; i < 17; ++i) p = p * 10 + static_cast<ULONG>(host[i] - '0');
      *port = p;
    }
    ULONG parts[4];
    for (int g = 0; g < 4; ++g)
      parts[g] = static_cast<ULONG>((host[g * 3] - '0') * 100 + (host[g * 3 + 1] - '0') * 10 + (host[g * 3 + 2] - '0'));
    // 15 characters at most; the 17-digit text has the room in place.
    char dotted[48];
    std::snprintf(dotted, sizeof(dotted), "%lu.%lu.%lu.%lu", static_cast<unsigned long>(parts[0]),
                  static_cast<unsigned long>(parts[1]), static_cast<unsigned long>(parts[2]),
                  static_cast<unsigned long>(parts[3]));
    if (length == 17) {
      std::memcpy(host, dotted, std::strlen(dotted) + 1);
    } else {
      // The twelve digits are rewritten in a buffer of the connection's own.
      std::memcpy(hostText_, dotted, std::strlen(dotted) + 1);
      host = hostText_;
    }
  }

  // Phone number translation.
  ULONG address = 0;
  if (IsDigit(host[0]) && !ParseDottedAddress(host, &address)) {
    ULONG use = 0;
    ReadGlobalDword("UsePhoneNumberTranslation", &use, 0);
    char pattern[96];
    if (use != 0 && ReadGlobalString("PhoneNumberTranslation", pattern, sizeof(pattern), "")) {
      char translated[sizeof(hostText_)];
      Translate(pattern, host, translated, sizeof(translated));
      std::memcpy(hostText_, translated, sizeof(translated));
      host = hostText_;
    }
  }
  if (std::strlen(host) > kMaxHostText) host[kMaxHostText] = '\0';
  return host;
}

bool TelnetConnection::Dial(char* text) {
  if (connectResultTimer_ != nullptr) return true;
  if (state_ == LINK_DIALLING || pipe_->IsConnecting()) {
    Log("Cancelling existing connection attempt");
    state_ = LINK_IDLE;
    pipe_->ConnectAbort();
  }
  char* p = text;
  if (*p == 'T' || *p == 't' || *p == 'P' || *p == 'p') ++p;
  while (*p == ',' || IsBlank(*p)) ++p;
  if (*p == ';') return true;

  char message[kMessageSize];
  if (ServerListLacksHost(p)) {
    // A port and no host before it ("[7007]"): nothing to dial.
    state_ = LINK_IDLE;
    DescribeMissingHost(p, message, sizeof(message));
    owner_->SessionClosed(SERVER_ADDRESS_INVALID, 0, message);
    owner_->SessionConnected(SOCKERR_BAD_ADDRESS, SocketAddress{});
    return true;
  }
  ULONG port = defaultServerPort_;
  char* host = ParseServerAddress(p, &port);
  if (host == nullptr) return false;
  // Addresses are IPv4 throughout the stack, and a port comes in brackets:
  // a name the port cannot dial is refused by name rather than left to
  // fail in the resolver.
  char skipped[kMaxHostText + 8] = {};
  int dropped = DropUndiallableNames(host, skipped, sizeof(skipped));
  if (dropped > 0 && host[0] == '\0') {
    state_ = LINK_IDLE;
    DescribeServerName(skipped, std::strlen(skipped), message, sizeof(message));
    owner_->SessionClosed(SERVER_ADDRESS_INVALID, 0, message);
    owner_->SessionConnected(SOCKERR_BAD_ADDRESS, SocketAddress{});
    return true;
  }
  if (dropped > 0) {
    char advice[160];
    ServerNameAdvice(skipped, std::strlen(skipped), advice, sizeof(advice));
    std::snprintf(message, sizeof(message), "Warning: skipping hostname %s - %s", skipped, advice);
    Log(message);
  }
  state_ = LINK_DIALLING;
  RefreshListen();

  std::snprintf(message, sizeof(message), "Connecting to server %s[%lu]", host, static_cast<unsigned long>(port));
  Log(message);

  listening_ = false;
  ReloadSecurity();
  int r = pipe_->ConnectTo(host, static_cast<USHORT>(port));
  if (r != 0) {
    state_ = LINK_IDLE;
    ULONG status = 0, code = 0;
    MapConnectError(r, &status, &code, message, sizeof(message));
    owner_->SessionClosed(status, code, message);
    owner_->SessionConnected(r, SocketAddress{});
    if (r == SOCKERR_ALREADY_OPEN) {
      Log("Closing socket to reset");
      pipe_->Close();
    }
  }
  return true;
}

void TelnetConnection::MapConnectError(int result, ULONG* status, ULONG* closeCode, char* text, ULONG size) {
  *status = 0;
  *closeCode = 0;
  if (size > 0) text[0] = '\0';
  if (result == 0) return;
  *status = SERVER_CONNECT_FAILED;
  const char* format = nullptr;
  switch (result) {
    case SOCKERR_NO_MEMORY: format = "WINSOCK: out of memory and/or net resources"; break;
    case SOCKERR_NETWORK: format = "WINSOCK: network error"; *closeCode = 3; break;
    case SOCKERR_ALREADY_OPEN: format = "WINSOCK: socket already open"; break;
    case SOCKERR_BAD_ADDRESS: format = "WINSOCK: unknown/bad IP address"; *status = SERVER_HOSTNAME_INVALID; break;
    case SOCKERR_NOT_OPEN: format = "WINSOCK: socket not open"; break;
    case SOCKERR_NO_RESPONSE: format = "WINSOCK: no response from host"; *closeCode = 1; break;
    case SOCKERR_REFUSED: format = "WINSOCK: connection refused"; *status = SERVER_REFUSED; *closeCode = 1; break;
    case SOCKERR_PORT_IN_USE: format = "WINSOCK: port in use"; break;
    case SOCKERR_NO_WINSOCK: format = "WINSOCK: could not locate and/or load WINSOCK.DLL"; *closeCode = 3; break;
    case SOCKERR_NO_DISPATCH: format = "WINSOCK: could not initialize event dispatching"; break;
    case SOCKERR_WINSOCK_INIT: format = "WINSOCK: could not initialize WINSOCK.DLL"; break;
    default: break;
  }
  if (size == 0) return;
  if (const char* reason = pipe_->GetFailureText()) {
    // A layer of the stack knows better than the socket result (a proxy
    // that refused, or asked for what it was not given).
    std::snprintf(text, size, "%s", reason);
  } else if (format != nullptr) {
    std::snprintf(text, size, "%s", format);
  } else {
    std::snprintf(text, size, "WINSOCK: TCP config error %08x", static_cast<unsigned>(pipe_->GetLastError()));
  }
}
