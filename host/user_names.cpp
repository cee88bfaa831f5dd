// Names of users and groups for the host's messages.
#include "host/user_names.h"

#include <grp.h>

#include "platform/io/process.h"

namespace hostnames {

std::string UserName(uid_t uid) { return platform::io::UserNameOf(uid); }

std::string GroupName(gid_t gid) {
  group entry{}, *found = nullptr;
  char buffer[4096];
  if (getgrgid_r(gid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) return found->gr_name;
  return std::to_string(gid);
}

std::string NameUsers(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    ULONG uid = 0;
    if (const size_t n = platform::io::UserSidAt(text, i, &uid)) {
      out += "user " + UserName(uid);
      i += n;
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace hostnames
