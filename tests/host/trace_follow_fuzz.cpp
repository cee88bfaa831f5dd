// The tool's reader of a trace buffer, over any bytes the mapping may hold:
// it must stay inside the record area whatever the header and records say,
// across polls that see the buffer change.
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/trace_buffer.h"
#include "host/tool/trace_follow.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first half is the buffer as first seen, the second what a later poll sees.
  const size_t half = size / 2;
  const ULONG capacity = 512;
  std::vector<UCHAR> buffer(capacity + trace::kOverhead, 0xFF);
  // The first 8 bytes of a half are the write offset and the append count,
  // the rest the start of the record area.
  auto fill = [&](const uint8_t* from, size_t n) {
    size_t head = n < 8 ? n : 8;
    std::memcpy(buffer.data() + trace::kWriteOffset, from, head);
    size_t area = n - head < capacity + 4 ? n - head : capacity + 4;
    std::memcpy(buffer.data() + trace::kHeaderSize, from + head, area);
  };
  fill(data, half);
  tool::TraceFollower follower(buffer.data(), capacity);
  bool lost = false;
  size_t formatted = 0;
  auto take = [&](const tool::TraceEntry& e) { formatted += tool::FormatTraceEntry(e).size(); };
  follower.Poll(take, &lost);
  fill(data + half, size - half);
  follower.Poll(take, &lost);
  return formatted == static_cast<size_t>(-1);
}
