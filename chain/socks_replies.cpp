// SOCKS reply codes in words.
#include "chain/socks_replies.h"

#include <cstdio>

const char* SocksReplyWords(int version, int code) {
  if (version == 5) {
    switch (code) {
      case 1: return "general SOCKS server failure";
      case 2: return "connection not allowed by ruleset";
      case 3: return "network unreachable";
      case 4: return "host unreachable";
      case 5: return "connection refused by the server";
      case 6: return "TTL expired";
      case 7: return "command not supported";
      case 8: return "address type not supported";
      default: return nullptr;
    }
  }
  if (version == 4) {
    switch (code) {
      case 91: return "request rejected or failed";
      case 92: return "request rejected: the proxy could not reach the identd of this host";
      case 93: return "request rejected: the identd of this host reported another user ID";
      default: return nullptr;
    }
  }
  return nullptr;
}

void SocksReplyReason(int version, int code, char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  const char* words = SocksReplyWords(version, code);
  std::snprintf(out, size, "%s (SOCKS status %d)", words != nullptr ? words : "request failed", code);
}
