#include "core/secure_wipe.h"

#include <atomic>

void SecureWipe(void* p, SIZE_T bytes) {
  if (p == nullptr) return;
  volatile UCHAR* v = static_cast<volatile UCHAR*>(p);
  for (SIZE_T i = 0; i < bytes; ++i) v[i] = 0;
  // Keep later loads and frees from being moved ahead of the stores.
  std::atomic_signal_fence(std::memory_order_seq_cst);
}
