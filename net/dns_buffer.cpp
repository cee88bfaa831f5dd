// Reading and writing the DNS wire encoding within a buffer's bounds.
#include "net/dns_buffer.h"

#include <cstring>

#include "net/dns_memory.h"

DNSBuffer::~DNSBuffer() {
  if (ownsData && data != nullptr) DNSBufferFree(data);
  data = nullptr;
}

void* DNSBuffer::operator new(SIZE_T bytes) noexcept { return DNSBufferAlloc(bytes); }
void DNSBuffer::operator delete(void* p) noexcept { DNSBufferFree(p); }

bool DNSBuffer::ReadU8(UCHAR& out, bool advance) {
  if (!IsUsable() || Remaining() < 1) return false;
  out = data[position];
  if (advance) position += 1;
  return true;
}

bool DNSBuffer::ReadU16(USHORT& out, bool advance) {
  if (!IsUsable() || Remaining() < 2) return false;
  out = static_cast<USHORT>((data[position] << 8) | data[position + 1]);
  if (advance) position += 2;
  return true;
}

bool DNSBuffer::ReadU32(ULONG& out, bool advance) {
  if (!IsUsable() || Remaining() < 4) return false;
  const UCHAR* p = data + position;
  out = (ULONG{p[0]} << 24) | (ULONG{p[1]} << 16) | (ULONG{p[2]} << 8) | ULONG{p[3]};
  if (advance) position += 4;
  return true;
}

bool DNSBuffer::FollowPointers(ULONG& at, ULONG& lowest, ULONG& resume, bool& followed) const {
  while ((data[at] & 0xC0) == 0xC0) {
    if (at + 1 >= capacity) return false;  // the pointer's second byte is missing
    ULONG target = (ULONG{data[at] & 0x3Fu} << 8) | data[at + 1];
    // Strictly backwards from everything read so far: a chain cannot come
    // back to a place it has been, so it ends.
    if (target >= lowest || target >= at) return false;
    if (!followed) {
      resume = at + 2;
      followed = true;
    }
    at = target;
    lowest = target;
  }
  return true;
}

bool DNSBuffer::ReadName(char* dest, ULONG limit, bool advance) {
  if (!IsUsable() || position >= capacity) return false;
  ULONG at = position;
  ULONG lowest = position;
  ULONG resume = 0;
  bool followed = false;
  ULONG produced = 0;
  bool first = true;
  for (;;) {
    if (at >= capacity) return false;
    if (!FollowPointers(at, lowest, resume, followed)) return false;
    ULONG n = data[at];
    if (n == 0) break;
    ULONG need = n + (first ? 0 : 1);
    if (produced >= limit || need > limit - produced) return false;
    if (n > capacity - at - 1) return false;  // the label runs past the end
    if (dest != nullptr) {
      if (!first) dest[produced] = '.';
      std::memcpy(dest + produced + (first ? 0 : 1), data + at + 1, n);
    }
    produced += need;
    first = false;
    at += 1 + n;
  }
  if (dest != nullptr) dest[produced] = '\0';
  if (advance) position = followed ? resume : at + 1;
  return true;
}

bool DNSBuffer::ReadString(char* dest, ULONG limit, bool advance) {
  if (!IsUsable() || position >= capacity) return false;
  ULONG at = position;
  ULONG lowest = position;
  ULONG resume = 0;
  bool followed = false;
  if (!FollowPointers(at, lowest, resume, followed)) return false;
  ULONG n = data[at];
  if (n > limit || n > capacity - at - 1) return false;
  if (dest != nullptr) {
    std::memcpy(dest, data + at + 1, n);
    dest[n] = '\0';
  }
  if (advance) position = followed ? resume : at + 1 + n;
  return true;
}

bool DNSBuffer::WriteU8(UCHAR value) {
  if (!IsUsable() || Remaining() < 1) return false;
  data[position++] = value;
  return true;
}

bool DNSBuffer::WriteU16(USHORT value) {
  if (!IsUsable() || Remaining() < 2) return false;
  data[position++] = static_cast<UCHAR>(value >> 8);
  data[position++] = static_cast<UCHAR>(value);
  return true;
}

bool DNSBuffer::WriteU32(ULONG value) {
  if (!IsUsable() || Remaining() < 4) return false;
  for (int shift = 24; shift >= 0; shift -= 8) data[position++] = static_cast<UCHAR>(value >> shift);
  return true;
}

bool DNSBuffer::WriteString(const char* text) {
  if (!IsUsable() || text == nullptr) return false;
  SIZE_T n = std::strlen(text);
  if (n > kMaxWrittenString || Remaining() < n + 1) return false;
  data[position++] = static_cast<UCHAR>(n);
  std::memcpy(data + position, text, n);
  position += static_cast<ULONG>(n);
  return true;
}

namespace {
bool IsLabelChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
}  // namespace

bool DNSBuffer::WriteName(const char* text) {
  if (!IsUsable() || text == nullptr) return false;
  SIZE_T length = std::strlen(text);
  if (length > kMaxName || Remaining() < length + 1) return false;
  const ULONG start = position;
  const char* p = text;
  while (*p != '\0') {
    if (Remaining() < 1) {
      position = start;
      return false;
    }
    ULONG lengthByte = position++;
    ULONG n = 0;
    for (; *p != '\0' && *p != '.'; ++p, ++n) {
      if (!IsLabelChar(*p) || n >= 63 || Remaining() < 1) {
        position = start;
        return false;
      }
      data[position++] = static_cast<UCHAR>(*p);
    }
    data[lengthByte] = static_cast<UCHAR>(n);
    // An empty label (a leading dot, or two dots in a row) ends the name: its
    // zero length byte is the terminator.
    if (n == 0) return true;
    if (*p == '.') ++p;
  }
  if (!WriteU8(0)) {
    position = start;
    return false;
  }
  return true;
}
