#include "core/trace_buffer.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/ke/ke.h"
#include "platform/ke/pool.h"

namespace {
constexpr ULONG kTag = PoolTag("DBTR");

void Put32(UCHAR* p, ULONG v) { std::memcpy(p, &v, 4); }

// The echo line's mark for a record kind.
char Mark(ULONG kind) {
  switch (kind) {
    case TRACE_DATA_TO_PORT:
      return '<';
    case TRACE_DATA_FROM_PORT:
      return '>';
    case TRACE_TEXT:
      return '#';
    default:
      return ' ';
  }
}

// "COM" in any case and decimal digits: the number, else 0. *end gets the
// first character after the digits.
ULONG ParseComName(const char* s, const char* limit, const char** end) {
  *end = s;
  if (limit - s < 3) return 0;
  if ((s[0] | 0x20) != 'c' || (s[1] | 0x20) != 'o' || (s[2] | 0x20) != 'm') return 0;
  const char* p = s + 3;
  ULONG n = 0;
  bool digits = false;
  while (p < limit && *p >= '0' && *p <= '9') {
    if (n < 100000) n = n * 10 + static_cast<ULONG>(*p - '0');
    digits = true;
    ++p;
  }
  if (!digits) return 0;
  *end = p;
  return n;
}
}  // namespace

TraceBuffer* TraceBuffer::Create(ULONG capacity) {
  if (capacity < trace::kMinCapacity || capacity > trace::kMaxCapacity) return nullptr;
  auto* data = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, capacity + trace::kOverhead, kTag));
  if (!data) return nullptr;
  auto* buffer = new TraceBuffer(data, capacity);
  if (!buffer) ExFreePoolWithTag(data, kTag);
  return buffer;
}

void* TraceBuffer::operator new(size_t bytes) noexcept { return ExAllocatePoolWithTag(PagedPool, bytes, kTag); }
void TraceBuffer::operator delete(void* p) noexcept { ExFreePoolWithTag(p, kTag); }

TraceBuffer::TraceBuffer(UCHAR* data, ULONG capacity) : data_(data), capacity_(capacity) {
  // Cleared as a whole before a reader can map it: nothing stale reaches user mode.
  std::memset(data_, 0, capacity_ + trace::kOverhead);
  std::memset(bitmap_, 0xFF, sizeof(bitmap_));
  Put32(data_ + trace::kEnabled, 1);
  Put32(data_ + trace::kCapacity, capacity_);
  Put32(Area(), TRACE_MARKER);
  Publish();
}

TraceBuffer::~TraceBuffer() { ExFreePoolWithTag(data_, kTag); }

void TraceBuffer::Publish() {
  Put32(data_ + trace::kWriteOffset, writeOffset_);
  Put32(data_ + trace::kAppendCount, appendCount_);
  Put32(data_ + trace::kFilterActive, filterActive_ ? 1 : 0);
  std::memcpy(data_ + trace::kBitmap, bitmap_, sizeof(bitmap_));
  Put32(data_ + trace::kEchoOn, echoOn_ ? 1 : 0);
  std::memcpy(data_ + trace::kEchoPrefix, prefix_, sizeof(prefix_));
  Put32(data_ + trace::kCapacity, capacity_);
}

bool TraceBuffer::IsPortSelected(const char* portName) const {
  if (!filterActive_) return true;
  if (!portName) return false;
  const char* end;
  ULONG n = ParseComName(portName, portName + std::strlen(portName), &end);
  if (n == 0 || (n - 1) / 8 >= trace::kBitmapBytes) return false;
  return (bitmap_[(n - 1) / 8] >> ((n - 1) % 8)) & 1;
}

void TraceBuffer::WriteRecord(ULONG at, ULONG kind, const char* portName, ULONG length, const UCHAR* data,
                              const USHORT time[8]) {
  UCHAR* r = Area() + at;
  Put32(r, TRACE_MARKER);
  char name[8] = {};
  if (portName)
    for (int i = 0; i < 8 && portName[i]; ++i) name[i] = portName[i];
  std::memcpy(r + 20, name, 8);
  Put32(r + 28, length);
  if (length) std::memcpy(r + 32, data, length);
  std::memcpy(r + 4, time, 16);
  ULONG size = RecordSize(at, length);
  std::memset(r + 32 + length, 0, size - 32 - length);
  Put32(r + size, TRACE_MARKER);
  std::atomic_thread_fence(std::memory_order_release);
  std::memcpy(r, &kind, 4);  // last: a reader that sees the kind sees the whole record
}

void TraceBuffer::Append(ULONG kind, const char* portName, ULONG length, const UCHAR* data, const USHORT time[8]) {
  ULONG enabled;
  std::memcpy(&enabled, data_ + trace::kEnabled, 4);
  if (enabled == 0 || !IsPortSelected(portName)) return;
  ULONG prefixLen = static_cast<ULONG>(std::strlen(prefix_));
  // A record that would not fit from offset 0 (with the echo's room) is cut.
  auto needed = [&](ULONG at, ULONG len) {
    ULONG s = RecordSize(at, len);
    return echoOn_ ? 3 * s + prefixLen + 4 : s;
  };
  while (length > 0 && needed(0, length) + 8 > capacity_) length = length > 64 ? length - 64 : length - 1;

  ULONG free = writeOffset_ < capacity_ ? capacity_ - writeOffset_ : 0;
  if (free >= 36 && free >= needed(writeOffset_, length) + 8) {
    WriteRecord(writeOffset_, kind, portName, length, data, time);
    writeOffset_ += RecordSize(writeOffset_, length);
    ++appendCount_;
  } else {
    WriteRecord(0, kind, portName, length, data, time);
    writeOffset_ = RecordSize(0, length);
    appendCount_ = 0;
  }
  Publish();
  if (echoOn_) Echo(kind, portName, length, data);
}

void TraceBuffer::Echo(ULONG kind, const char* portName, ULONG length, const UCHAR* data) {
  // Scratch line in the free part of the area, 8 bytes after the write offset.
  ULONG start = writeOffset_ + 8;
  if (start >= capacity_) return;
  char* line = reinterpret_cast<char*>(Area() + start);
  ULONG room = capacity_ - start;
  char name[9] = {};
  if (portName) std::strncpy(name, portName, 8);
  int n = prefix_[0] ? std::snprintf(line, room, "%s %s : %c ", prefix_, name, Mark(kind))
                     : std::snprintf(line, room, "%s%s : %c ", prefix_, name, Mark(kind));
  if (n < 0 || static_cast<ULONG>(n) >= room) return;
  ULONG pos = static_cast<ULONG>(n);
  for (ULONG i = 0; i < length && pos + 3 < room; ++i) {
    UCHAR b = data[i];
    if (b < 0x20) {
      line[pos++] = '^';
      line[pos++] = static_cast<char>(b + 0x40);
    } else {
      line[pos++] = static_cast<char>(b);
    }
  }
  if (pos + 2 > room) return;
  line[pos++] = '\n';
  line[pos] = 0;
  DbgPrint("%s", line);
}

void TraceBuffer::Reset() {
  writeOffset_ = 0;
  appendCount_ = 0;
  Put32(Area(), TRACE_MARKER);
  Publish();
}

void TraceBuffer::SetPortFilter(const char* text, ULONG maxLength) {
  if (!text) return;
  const char* limit = text;
  while (static_cast<ULONG>(limit - text) < maxLength && *limit) ++limit;
  if (limit > text && text[0] == '*') {
    filterActive_ = false;
    std::memset(bitmap_, 0xFF, sizeof(bitmap_));
    Publish();
    return;
  }
  filterActive_ = true;
  std::memset(bitmap_, 0, sizeof(bitmap_));
  const char* p = text;
  while (p < limit) {
    const char* end;
    ULONG n = ParseComName(p, limit, &end);
    if (n == 0) break;
    if ((n - 1) / 8 < trace::kBitmapBytes) bitmap_[(n - 1) / 8] |= static_cast<UCHAR>(1u << ((n - 1) % 8));
    p = end;
    if (p < limit && *p == ',') ++p;
  }
  Publish();
}

void TraceBuffer::SetEcho(bool on, const char* prefix) {
  if (on) {
    std::memset(prefix_, 0, sizeof(prefix_));
    if (prefix)
      for (ULONG i = 0; i < trace::kPrefixSize && prefix[i]; ++i) prefix_[i] = prefix[i];
    prefix_[trace::kPrefixSize - 1] = 0;
    echoOn_ = true;
  } else {
    echoOn_ = false;
  }
  Publish();
}
