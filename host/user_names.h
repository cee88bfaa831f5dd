// Users and groups as the host's messages name them: by name, by number
// when the system has no name for them; a user's SID in a driver's message
// becomes "user NAME".
#pragma once

#include <sys/types.h>

#include <string>

namespace hostnames {

std::string UserName(uid_t uid);
std::string GroupName(gid_t gid);
// The text with each user SID ("S-1-5-21-0-0-0-65534") as "user nobody".
std::string NameUsers(const std::string& text);

}  // namespace hostnames
