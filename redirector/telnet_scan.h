// The scan that both directions of the Telnet pipe use to pass plain data
// whole: only an IAC, and a CR where the CR rule applies, needs a look of
// its own.
#pragma once

#include <cstring>

#include "platform/ke/ntdef.h"
#include "redirector/telnet_option.h"

namespace telnet {

// The length of the plain data at the start of p: up to its first IAC, or
// its first CR when CRs are special.
inline ULONG PlainRun(const UCHAR* p, ULONG n, bool crSpecial) {
  constexpr UCHAR kCr = 13;
  if (n == 0) return 0;  // an empty send may come without a buffer
  const void* iac = std::memchr(p, IAC, n);
  ULONG end = iac != nullptr ? static_cast<ULONG>(static_cast<const UCHAR*>(iac) - p) : n;
  if (crSpecial) {
    const void* cr = std::memchr(p, kCr, end);
    if (cr != nullptr) end = static_cast<ULONG>(static_cast<const UCHAR*>(cr) - p);
  }
  return end;
}

}  // namespace telnet
