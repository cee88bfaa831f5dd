// What the token routines share inside the security stand-in.
#pragma once

#include <vector>

#include "platform/se/token.h"

namespace platform::se {

class Token {
 public:
  struct Group {
    std::vector<UCHAR> sid;
    ULONG attributes;
  };
  std::vector<UCHAR> user;
  std::vector<Group> groups;
  ULONG sessionId = 0;
};

}  // namespace platform::se
