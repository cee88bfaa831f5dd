#include "control/config_heap.h"

#include <cstring>

#include "core/global_heaps.h"

PVOID ConfigHeapAlloc(SIZE_T size) { return HeapAllocate(configHeap, size); }

void ConfigHeapFree(PVOID p) { HeapFree(configHeap, p); }

char* ConfigHeapStrDup(const char* text) {
  if (text == nullptr) return nullptr;
  SIZE_T n = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(ConfigHeapAlloc(n));
  if (copy != nullptr) std::memcpy(copy, text, n);
  return copy;
}
