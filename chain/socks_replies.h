// The words of a SOCKS proxy's reply codes, for the reason a failed attempt
// gives: version 5's codes 1 to 8 and version 4's 91 to 93, each with its
// number ("connection refused by the server (SOCKS status 5)").
#pragma once

#include <cstddef>

// The words of a reply code; null for a code the version does not define
// (0 and 90 are success).
const char* SocksReplyWords(int version, int code);

// The reason of a refused request: its words and its number, or for a code
// the version does not define "request failed (SOCKS status N)".
void SocksReplyReason(int version, int code, char* out, size_t size);
