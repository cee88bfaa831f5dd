// Leaves a pattern behind on the calling thread's stack and in freed heap
// blocks, so that a reply built from memory that nobody cleared carries
// bytes a test can see (and differ between two calls after different work).
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace testsupport {

// Fills the stack below the caller's frame (about 64 KiB of it) with `pattern`.
[[gnu::noinline]] inline void DirtyStack(unsigned char pattern) {
  volatile unsigned char area[64 << 10];
  for (std::size_t i = 0; i < sizeof area; ++i) area[i] = pattern;
}

// Frees heap blocks of common sizes that hold `pattern`, for allocations
// that follow to reuse.
inline void DirtyHeap(unsigned char pattern) {
  for (std::size_t size : {64u, 256u, 1024u, 2048u, 4096u, 16384u, 65536u}) {
    for (int i = 0; i < 4; ++i) {
      auto* p = static_cast<unsigned char*>(std::malloc(size));
      if (p == nullptr) continue;
      std::memset(p, pattern, size);
      // The writes stay: the block is read back through a volatile pointer.
      volatile unsigned char sink = p[size - 1];
      (void)sink;
      std::free(p);
    }
  }
}

// Both of the above.
inline void DirtyMemory(unsigned char pattern) {
  DirtyStack(pattern);
  DirtyHeap(pattern);
}

}  // namespace testsupport
