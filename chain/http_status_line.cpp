// Scanning of an HTTP status line from a proxy. The reader takes numbers the
// way the C library's %d does (leading blanks, an optional sign, digits),
// but never overflows: a number beyond the int range is clamped.
#include <climits>
#include <cctype>

#include "chain/web_proxy.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// 1 converted, 0 no number here, -1 the text ended first.
int ReadNumber(const char*& p, int* value) {
  while (IsBlank(*p)) ++p;
  if (*p == '\0') return -1;
  const char* q = p;
  bool negative = false;
  if (*q == '+' || *q == '-') negative = *q++ == '-';
  if (*q < '0' || *q > '9') return 0;
  long long v = 0;
  for (; *q >= '0' && *q <= '9'; ++q) {
    if (v < 0x100000000LL) v = v * 10 + (*q - '0');
  }
  if (negative) v = -v;
  *value = v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : int(v);
  p = q;
  return 1;
}

}  // namespace

HttpStatusLine ScanHttpStatusLine(const char* line) {
  HttpStatusLine r;
  const char* p = line;
  for (const char* literal = "HTTP/"; *literal != '\0'; ++literal, ++p) {
    if (*p == '\0') {
      r.converted = -1;
      return r;
    }
    if (*p != *literal) return r;
  }
  int got = ReadNumber(p, &r.major);
  if (got <= 0) {
    r.converted = got;
    return r;
  }
  r.converted = 1;
  if (*p != '.') return r;
  ++p;
  if (ReadNumber(p, &r.minor) <= 0) return r;
  r.converted = 2;
  while (IsBlank(*p)) ++p;
  if (ReadNumber(p, &r.status) <= 0) return r;
  r.converted = 3;
  while (IsBlank(*p)) ++p;
  r.reasonOffset = int(p - line);
  return r;
}
