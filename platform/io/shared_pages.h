// Pages of this process moved into memory files so that other processes can
// map them. A range is made of segments; a segment stays shared while some
// view uses it. Not for drivers.
#pragma once

#include <vector>

#include "platform/io/process.h"

namespace platform::io {

struct SharedRange {
  std::vector<ViewPiece> pieces;      // view offsets from the range's start
  std::vector<ULONG_PTR> segments;    // keys to release
};

// Shares the page-aligned range [start, start + length). False when a memory
// file could not be made.
bool SharePages(ULONG_PTR start, SIZE_T length, SharedRange* out);
void ReleasePages(const SharedRange& range);

}  // namespace platform::io
