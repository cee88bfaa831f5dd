// Moving pages into memory files. The bytes of a range are written into a new
// memory file by the kernel (a raw pwrite, which reads every byte of the
// pages whatever allocation they belong to), and a shared mapping of the file
// then replaces the pages in one mremap. Writes to the same pages by another
// thread between those two steps would be lost; the driver's blocks are not
// written by anyone else while they are being mapped.
#include "platform/io/shared_pages.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "platform/io/mdl.h"

namespace platform::io {
namespace {

struct Segment {
  SIZE_T length;
  int fd;
  long users;
};
std::mutex gLock;
std::map<ULONG_PTR, Segment> gSegments;  // by start address

bool MakeSegment(ULONG_PTR start, SIZE_T length) {
  int fd = static_cast<int>(syscall(SYS_memfd_create, "comstrand-shared", 1 /* MFD_CLOEXEC */));
  if (fd < 0) return false;
  if (ftruncate(fd, static_cast<off_t>(length)) != 0 ||
      syscall(SYS_pwrite64, fd, reinterpret_cast<const void*>(start), length, 0) != static_cast<long>(length)) {
    close(fd);
    return false;
  }
  void* temp = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (temp == MAP_FAILED) {
    close(fd);
    return false;
  }
  if (mremap(temp, length, length, MREMAP_MAYMOVE | MREMAP_FIXED, reinterpret_cast<void*>(start)) == MAP_FAILED) {
    munmap(temp, length);
    close(fd);
    return false;
  }
  gSegments[start] = Segment{length, fd, 0};
  return true;
}

}  // namespace

bool SharePages(ULONG_PTR start, SIZE_T length, SharedRange* out) {
  std::lock_guard<std::mutex> hold(gLock);
  const ULONG_PTR end = start + length;
  ULONG_PTR pos = start;
  while (pos < end) {
    auto next = gSegments.upper_bound(pos);
    if (next != gSegments.begin()) {
      auto seg = std::prev(next);
      if (pos < seg->first + seg->second.length) {
        ULONG_PTR pieceEnd = std::min(end, seg->first + seg->second.length);
        out->pieces.push_back({seg->second.fd, pos - seg->first, pieceEnd - pos, pos - start});
        out->segments.push_back(seg->first);
        seg->second.users++;
        pos = pieceEnd;
        continue;
      }
    }
    ULONG_PTR gapEnd = end;
    if (next != gSegments.end() && next->first < gapEnd) gapEnd = next->first;
    if (!MakeSegment(pos, gapEnd - pos)) {
      for (ULONG_PTR key : out->segments) gSegments[key].users--;
      out->pieces.clear();
      out->segments.clear();
      return false;
    }
  }
  return true;
}

void ReleasePages(const SharedRange& range) {
  std::lock_guard<std::mutex> hold(gLock);
  for (ULONG_PTR key : range.segments) {
    auto it = gSegments.find(key);
    if (it == gSegments.end()) continue;
    if (--it->second.users == 0) {
      // The pages stay backed by the file in this process; only the file's
      // name for new views goes.
      close(it->second.fd);
      gSegments.erase(it);
    }
  }
}

}  // namespace platform::io
