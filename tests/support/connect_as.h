// A connection to a Unix socket made by a process of another user: a child
// takes the user's uid and gid (no supplementary groups), connects, and
// hands the socket back, so that the server knows the client by that user's
// credentials.
#pragma once

#include <sys/types.h>

#include <string>

namespace testsupport {

// The connected socket (close-on-exec), or -1.
int ConnectAs(const std::string& socketPath, uid_t uid);

}  // namespace testsupport
