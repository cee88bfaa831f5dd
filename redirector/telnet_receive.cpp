// The Telnet pipe's receive path: received bytes are peeked into the
// caller's buffer, parsed in place (protocol bytes removed and answered), and
// only the raw bytes the parser consumed are taken from the lower socket.
#include <cstring>

#include "redirector/telnet_pipe.h"
#include "redirector/telnet_scan.h"

using namespace telnet;

namespace {
constexpr UCHAR CR = 13;
constexpr UCHAR NUL = 0;
}  // namespace

// On the owner's thread, under its lock.
int TelnetPipe::Receive(void* buffer, USHORT length) {
  if (state_ == kTransparent) return Pipe::Receive(buffer, length);
  if (lower_ == nullptr) return SOCKERR_NO_MEMORY;
  Hold();
  int result = 0;
  for (;;) {
    USHORT n = length < kReceivePass ? length : static_cast<USHORT>(kReceivePass);
    int peeked = lower_->Peek(buffer, n);
    if (peeked <= 0) {
      if (result == 0) result = peeked;
      break;
    }
    ULONG data = 0;
    ULONG consumed = 0;
    ParseReceived(static_cast<UCHAR*>(buffer), static_cast<ULONG>(peeked), &data, &consumed);
    result += static_cast<int>(data);
    if (consumed > 0) {
      int taken = lower_->Receive(discard_, static_cast<USHORT>(consumed));
      if (taken < 0) {
        result = taken;
        break;
      }
    }
    // A mode switch made by a handler ends the Telnet pass.
    if (result != 0 || consumed == 0 || state_ == kTransparent) break;
  }
  ReleaseHold();
  return result;
}

// The descriptor form. No socket below fills a descriptor (their Peek2
// answers 0); a descriptor's bytes cannot be parsed in place, so one that
// did would be refused rather than taken for a plain buffer.
int TelnetPipe::Receive2(void* descriptor, USHORT count) {
  if (state_ == kTransparent) return Pipe::Receive2(descriptor, count);
  if (lower_ == nullptr) return SOCKERR_NO_MEMORY;
  int r = lower_->Peek2(descriptor, count);
  return r <= 0 ? r : SOCKERR_UNSUPPORTED;
}

void TelnetPipe::EndSubnegotiation() {
  subnegotiation_[kFrameHead + subLength_] = 0;
  TelnetOption* record = options_[subOption_ & 0xFF];
  if (record != nullptr && record->handler != nullptr) {
    record->handler->Subnegotiation(subOption_, subnegotiation_ + kFrameHead, subLength_);
  }
  subLength_ = 0;
  subOption_ = 0;
}

void TelnetPipe::ParseReceived(UCHAR* buf, ULONG count, ULONG* dataLength, ULONG* consumed) {
  ULONG len = count;  // bytes still in the buffer (protocol bytes are removed)
  ULONG cur = 0;      // the byte under examination
  ULONG mark = 0;     // start of the protocol sequence under way
  ULONG used = 0;     // raw bytes consumed
  bool stopped = false;
  // Removes buf[from .. cur] (the sequence through the current byte).
  auto removeThrough = [&](ULONG from) {
    std::memmove(buf + from, buf + cur + 1, len - cur - 1);
    len -= cur + 1 - from;
    cur = from;
  };
  auto appendSub = [&](UCHAR b, ULONG limit) {
    subnegotiation_[kFrameHead + subLength_] = b;
    if (++subLength_ >= limit) subLength_ = limit - 1;
  };

  while (cur < len && !stopped) {
    if (state_ == kData) {
      // Plain data needs no look at each byte: skip to the next IAC or CR.
      const ULONG run = PlainRun(buf + cur, len - cur, ReceiveCrRule());
      cur += run;
      used += run;
      if (cur == len) break;
    }
    const UCHAR b = buf[cur];
    switch (state_) {
      case kData:
      case kAfterCr:
        if (b == IAC) {
          if (cur != 0) {
            stopped = true;  // the data before it goes up first
            continue;
          }
          savedState_ = kData;
          state_ = kAfterIac;
          mark = cur;
          iacInPass_ = true;
          ++cur;
        } else if (state_ == kAfterCr && b == NUL && ReceiveCrRule()) {
          removeThrough(cur);
          state_ = kData;
        } else if (state_ == kData && b == CR && ReceiveCrRule()) {
          state_ = kAfterCr;
          mark = cur;
          ++cur;
        } else {
          state_ = kData;
          ++cur;
        }
        break;

      case kAfterIac:
        if (b == IAC || b == NUL) {
          if (savedState_ == kData) {
            // IAC IAC: one 0xFF data byte. The first IAC may have been
            // consumed by the previous pass already.
            if (iacInPass_) {
              std::memmove(buf + mark, buf + mark + 1, len - mark - 1);
              --len;
              cur = mark;
            }
            ++cur;
            state_ = kData;
          } else if (savedState_ == kAfterSb) {
            subOption_ = b;
            subLength_ = 0;
            state_ = kSubnegotiation;
            ++cur;
          } else {
            // Inside a subnegotiation: IAC IAC is one 0xFF byte of its data.
            appendSub(b, kSubnegotiationSize);
            state_ = kSubnegotiation;
            ++cur;
          }
        } else if (b == SB) {
          state_ = kAfterSb;
          subLength_ = 0;
          ++cur;
        } else if (b == SE) {
          state_ = kData;
          EndSubnegotiation();
          removeThrough(mark);
        } else if (b == WILL || b == WONT || b == DO || b == DONT) {
          state_ = b == WILL ? kAfterWill : b == WONT ? kAfterWont : b == DO ? kAfterDo : kAfterDont;
          ++cur;
        } else {
          // One-byte commands and anything unknown are dropped.
          state_ = kData;
          removeThrough(mark);
        }
        break;

      case kAfterSb:
        if (b == IAC) {
          savedState_ = kAfterSb;
          state_ = kAfterIac;
        } else {
          subOption_ = b;
          subLength_ = 0;
          state_ = kSubnegotiation;
        }
        ++cur;
        break;

      case kSubnegotiation:
        if (b == IAC) {
          savedState_ = kSubnegotiation;
          state_ = kAfterIac;
        } else {
          appendSub(b, kSubnegotiationSize - 2);
        }
        ++cur;
        break;

      case kAfterDo:
      case kAfterDont:
      case kAfterWill:
      case kAfterWont: {
        const ULONG command = state_ == kAfterDo     ? DO
                              : state_ == kAfterDont ? DONT
                              : state_ == kAfterWill ? WILL
                                                     : WONT;
        state_ = kData;
        TelnetOption* record = options_[b];
        if (record != nullptr) {
          record->CommandReceived(command);
        } else {
          AnswerUnregistered(command, b);
        }
        removeThrough(mark);
        break;
      }

      default:  // transparent: a handler switched the mode during this pass
        stopped = true;
        continue;
    }
    ++used;
  }

  if (!stopped && state_ != kTransparent && state_ != kData && state_ != kAfterCr) {
    // An unfinished sequence: consumed, not delivered; the next pass goes on
    // from the saved parser state.
    len = mark;
    cur = mark;
  }
  // Every later pass starts with the IAC consumed already.
  iacInPass_ = false;
  *dataLength = cur < len ? cur : len;
  *consumed = used;
}
