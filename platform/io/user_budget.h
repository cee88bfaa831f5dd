// What each user's connections to the device socket hold in the host:
// frames still arriving, requests under way, replies not yet sent and
// mapped blocks, counted together against one cap per user. Each user,
// administrators too, is counted on their own, so that no user's holdings
// take from another's.
#pragma once

#include <map>
#include <mutex>

#include "platform/ke/ntdef.h"

namespace platform::io {

class UserBudget {
 public:
  static constexpr SIZE_T kPerUser = 32u << 20;

  // Counts n more bytes for the user when they fit under the cap; false
  // (nothing counted) when not. *held: what the user holds then, or would.
  bool Take(ULONG user, SIZE_T n, SIZE_T* held);
  // Counts n more bytes whether they fit or not (a reply: its work is done).
  void Charge(ULONG user, SIZE_T n);
  void Give(ULONG user, SIZE_T n);
  SIZE_T Held(ULONG user) const;
  bool Full(ULONG user) const { return Held(user) >= kPerUser; }
  // True the first time the user is held back at the cap, and again only
  // once its holdings have fallen below half the cap meanwhile: the caller
  // logs then, so that a flood writes one line.
  bool FirstRefusal(ULONG user);

 private:
  struct Holding {
    SIZE_T bytes = 0;
    bool told = false;
  };
  mutable std::mutex lock_;
  std::map<ULONG, Holding> users_;
};

}  // namespace platform::io
