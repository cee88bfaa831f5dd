// The tool's reader of the status blocks over any bytes the mappings may
// hold: a block as the driver allocates it for its record count, with any
// offsets and records, and a header changed after it was attached.
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/status_block.h"
#include "host/tool/status_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The driver's block sizes: 16392 + (n + 2) x S.
  const ULONG count = data[0] % 6;
  auto block = [&](ULONG recordSize) {
    std::vector<UCHAR> b(kStatusHeaderSize + (count + 2) * recordSize, 0);
    std::memcpy(b.data() + 4, &count, 4);
    for (ULONG i = 0; i < kStatusPortCount; ++i) {
      ULONG offset = kStatusHeaderSize;
      std::memcpy(b.data() + 8 + 4 * i, &offset, 4);
    }
    return b;
  };
  std::vector<UCHAR> activity = block(kPortActivityRecordSize), connection = block(kConnectionInfoRecordSize);
  tool::StatusRecords records;
  records.Attach(activity.data(), connection.data());
  // The rest overwrites the offsets of the first ports, then the records,
  // and a count bigger than the block now holds.
  const uint8_t* rest = data + 1;
  size_t left = size - 1;
  size_t head = left < 64 ? left : 64;
  std::memcpy(connection.data() + 8, rest, head);
  std::memcpy(activity.data() + 8, rest, head);
  size_t body = left - head < connection.size() - kStatusHeaderSize ? left - head : connection.size() - kStatusHeaderSize;
  std::memcpy(connection.data() + kStatusHeaderSize, rest + head, body);
  const ULONG bigger = kStatusPortCount;
  std::memcpy(connection.data() + 4, &bigger, 4);
  size_t total = 0;
  for (ULONG n : records.Ports()) {
    tool::PortStatus s;
    if (records.Read(n, &s)) total += tool::FormatStatus(s).size();
  }
  for (ULONG n = 1; n <= 20; ++n) {
    tool::PortStatus s;
    if (records.Read(n, &s)) total += tool::FormatStatus(s).size();
  }
  return total == static_cast<size_t>(-1);
}
