// The per-user budget of the device socket's connections.
#include "platform/io/user_budget.h"

#include <algorithm>

namespace platform::io {

bool UserBudget::Take(ULONG user, SIZE_T n, SIZE_T* held) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = users_.find(user);
  const SIZE_T mine = it == users_.end() ? 0 : it->second.bytes;
  *held = mine + n;
  if (mine + n > kPerUser) return false;
  if (n > 0) users_[user].bytes += n;
  return true;
}

void UserBudget::Charge(ULONG user, SIZE_T n) {
  if (n == 0) return;
  std::lock_guard<std::mutex> hold(lock_);
  users_[user].bytes += n;
}

void UserBudget::Give(ULONG user, SIZE_T n) {
  if (n == 0) return;
  std::lock_guard<std::mutex> hold(lock_);
  auto it = users_.find(user);
  if (it == users_.end()) return;
  Holding& h = it->second;
  h.bytes -= std::min(h.bytes, n);
  if (h.bytes < kPerUser / 2) h.told = false;
  if (h.bytes == 0) users_.erase(it);
}

SIZE_T UserBudget::Held(ULONG user) const {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = users_.find(user);
  return it == users_.end() ? 0 : it->second.bytes;
}

bool UserBudget::FirstRefusal(ULONG user) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = users_.find(user);
  if (it == users_.end()) return true;  // refused alone, holding nothing
  Holding& h = it->second;
  if (h.told) return false;
  h.told = true;
  return true;
}

}  // namespace platform::io
