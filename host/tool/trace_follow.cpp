// Reading trace records from the mapped buffer.
#include "host/tool/trace_follow.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "core/trace_buffer.h"

namespace tool {
namespace {

ULONG Load32(const UCHAR* p) {
  ULONG v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

TraceFollower::TraceFollower(const UCHAR* buffer, ULONG capacity) : buffer_(buffer), capacity_(capacity) {}

ULONG TraceFollower::Header(ULONG offset) const {
  ULONG v = Load32(buffer_ + offset);
  std::atomic_thread_fence(std::memory_order_acquire);
  return v;
}

void TraceFollower::Poll(const std::function<void(const TraceEntry&)>& take, bool* lost) {
  *lost = false;
  ULONG writeOffset = Header(trace::kWriteOffset);
  ULONG inRound = Header(trace::kAppendCount) + (restarted_ ? 1 : 0);
  // Fewer records in the round than were read, or the writer behind the
  // reader: the driver started again from the beginning. What the earlier
  // round left beyond the new writes (and their end marker) is still whole:
  // it is read first, and only what it cannot give is lost.
  if (inRound < readInRound_ || writeOffset < position_ || FirstChanged()) {
    *lost = writeOffset + 4 > position_ || !ReadRecords(take);
    position_ = 0;
    readInRound_ = 0;
    restarted_ = true;
    firstLength_ = 0;
  }
  ReadRecords(take);
}

bool TraceFollower::FirstChanged() const {
  return firstLength_ != 0 && std::memcmp(buffer_ + trace::kHeaderSize, first_.data(), firstLength_) != 0;
}

bool TraceFollower::ReadRecords(const std::function<void(const TraceEntry&)>& take) {
  const UCHAR* area = buffer_ + trace::kHeaderSize;
  while (position_ + trace::kRecordHeader <= capacity_) {
    const UCHAR* record = area + position_;
    ULONG kind = Load32(record);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (kind == TRACE_MARKER) return true;
    if (kind != TRACE_DATA_TO_PORT && kind != TRACE_DATA_FROM_PORT && kind != TRACE_TEXT) return false;
    ULONG length = Load32(record + 28);
    if (length > capacity_ - position_ - trace::kRecordHeader) return false;
    TraceEntry entry;
    entry.kind = kind;
    char port[9] = {};
    std::memcpy(port, record + 20, 8);
    entry.port = port;
    std::memcpy(entry.time, record + 4, sizeof entry.time);
    entry.data.assign(reinterpret_cast<const char*>(record + trace::kRecordHeader), length);
    if (position_ == 0) {
      firstLength_ = std::min<size_t>(first_.size(), trace::kRecordHeader + length);
      std::memcpy(first_.data(), record, firstLength_);
    }
    position_ += TraceBuffer::RecordSize(position_, length);
    ++readInRound_;
    take(entry);
  }
  // The area's end: the marker after the last record lies beyond it.
  return position_ <= capacity_;
}

std::string FormatTraceEntry(const TraceEntry& e) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%02u:%02u:%02u.%03u %s ", e.time[4], e.time[5], e.time[6], e.time[7],
                e.port.c_str());
  if (e.kind == TRACE_TEXT) return stamp + e.data;
  const std::string lead = std::string(stamp) + (e.kind == TRACE_DATA_TO_PORT ? "to port:  " : "from port:");
  std::string out;
  for (size_t at = 0; at < e.data.size() || (at == 0 && e.data.empty()); at += 16) {
    std::string hex, text;
    for (size_t i = at; i < at + 16; ++i) {
      if (i < e.data.size()) {
        auto c = static_cast<unsigned char>(e.data[i]);
        char h[4];
        std::snprintf(h, sizeof h, " %02x", c);
        hex += h;
        text += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
      } else {
        hex += "   ";
      }
    }
    if (!out.empty()) out += '\n';
    out += (at == 0 ? lead : std::string(lead.size(), ' ')) + hex + "  |" + text + "|";
    if (e.data.empty()) break;
  }
  return out;
}

}  // namespace tool
