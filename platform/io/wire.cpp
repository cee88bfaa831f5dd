// The device socket's bounded message writer and reader.
#include "platform/io/wire.h"

#include <cstring>

namespace platform::io::wire {

Writer& Writer::U8(UCHAR v) {
  body_.push_back(v);
  return *this;
}
Writer& Writer::U32(ULONG v) {
  for (int i = 0; i < 4; ++i) body_.push_back(static_cast<UCHAR>(v >> (8 * i)));
  return *this;
}
Writer& Writer::U64(ULONG64 v) {
  for (int i = 0; i < 8; ++i) body_.push_back(static_cast<UCHAR>(v >> (8 * i)));
  return *this;
}
Writer& Writer::Bytes(const UCHAR* data, SIZE_T n) {
  U32(static_cast<ULONG>(n));
  if (n) body_.insert(body_.end(), data, data + n);
  return *this;
}
Writer& Writer::Text(const std::u16string& s) {
  U32(static_cast<ULONG>(s.size()));
  for (char16_t c : s) {
    body_.push_back(static_cast<UCHAR>(c));
    body_.push_back(static_cast<UCHAR>(c >> 8));
  }
  return *this;
}
std::vector<UCHAR> Writer::Frame() const {
  std::vector<UCHAR> out;
  out.reserve(4 + body_.size());
  ULONG n = static_cast<ULONG>(body_.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<UCHAR>(n >> (8 * i)));
  out.insert(out.end(), body_.begin(), body_.end());
  return out;
}

bool Reader::Take(SIZE_T n, const UCHAR** at) {
  if (!ok_ || n > size_ - pos_) {
    ok_ = false;
    return false;
  }
  *at = data_ + pos_;
  pos_ += n;
  return true;
}
UCHAR Reader::U8() {
  const UCHAR* p;
  return Take(1, &p) ? p[0] : 0;
}
ULONG Reader::U32() {
  const UCHAR* p;
  if (!Take(4, &p)) return 0;
  ULONG v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<ULONG>(p[i]) << (8 * i);
  return v;
}
ULONG64 Reader::U64() {
  const UCHAR* p;
  if (!Take(8, &p)) return 0;
  ULONG64 v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<ULONG64>(p[i]) << (8 * i);
  return v;
}
std::vector<UCHAR> Reader::Bytes(ULONG limit) {
  ULONG n = U32();
  const UCHAR* p;
  if (n > limit) ok_ = false;
  if (!ok_ || !Take(n, &p)) return {};
  return std::vector<UCHAR>(p, p + n);
}
std::u16string Reader::Text(ULONG limit) {
  ULONG n = U32();
  const UCHAR* p;
  if (n > limit) ok_ = false;
  if (!ok_ || !Take(SIZE_T(n) * 2, &p)) return {};
  std::u16string s(n, u'\0');
  for (ULONG i = 0; i < n; ++i) s[i] = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
  return s;
}

bool ParseClientMessage(const UCHAR* body, SIZE_T size, ClientMessage* m, std::string* why) {
  Reader r(body, size);
  const UCHAR kind = r.U8();
  m->kind = static_cast<Kind>(kind);
  switch (kind) {
    case kHello:
      m->base = r.U64();
      m->size = r.U64();
      if (r.Finished() && (m->base % 4096 || m->size % 4096 || m->size == 0 || m->size > (1ull << 40) ||
                           m->base + m->size < m->base)) {
        *why = "bad greeting";
        return false;
      }
      break;
    case kOpen:
      m->tag = r.U64();
      m->access = r.U32();
      m->path = r.Text();
      break;
    case kCancelOpen:
    case kList:
      m->tag = r.U64();
      break;
    case kRequest:
      m->file = r.U64();
      m->tag = r.U64();
      m->majorFunction = r.U8();
      m->ioControlCode = r.U32();
      m->infoClass = r.U32();
      m->outputLength = r.U32();
      m->input = r.Bytes(kMaxFrame);
      if (r.Finished()) {
        switch (m->majorFunction) {
          case 0x03: case 0x04: case 0x05: case 0x06: case 0x09: case 0x0E:  // read, write, query, set, flush, ioctl
            break;
          default:
            *why = "request of major function " + std::to_string(m->majorFunction);
            return false;
        }
        if (m->outputLength > kMaxFrame - 64) {
          *why = "output length " + std::to_string(m->outputLength);
          return false;
        }
      }
      break;
    case kCancel:
      m->file = r.U64();
      m->tag = r.U64();
      break;
    case kClose:
      m->file = r.U64();
      break;
    case kCreateEvent: {
      m->tag = r.U64();
      const UCHAR manual = r.U8(), initial = r.U8();
      if (r.Finished() && (manual > 1 || initial > 1)) {
        *why = "bad event flags";
        return false;
      }
      m->manualReset = manual != 0;
      m->initialState = initial != 0;
      break;
    }
    case kCloseEvent:
      m->handle = r.U64();
      break;
    default:
      *why = "unknown kind " + std::to_string(kind);
      return false;
  }
  if (!r.Finished()) {
    *why = "bad message of kind " + std::to_string(kind);
    return false;
  }
  return true;
}

}  // namespace platform::io::wire
