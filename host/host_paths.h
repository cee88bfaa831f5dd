// Where a host keeps its socket and its pseudo-terminal links when it is
// not told otherwise, and where a tool looks for a host: one folder per
// user, root's under /run, another user's in that user's own runtime
// folder or under /tmp.
#pragma once

#include <string>
#include <vector>

namespace hostpaths {

constexpr char kRootFolder[] = "/run/comstrand";
constexpr char kSocketName[] = "comstrand.sock";
// Names a socket for the tool, ahead of the default places.
constexpr char kSocketVariable[] = "COMSTRAND_SOCKET";

// The folder of a host run by the current (effective) user:
// /run/comstrand for root; else $XDG_RUNTIME_DIR/comstrand, or
// /tmp/comstrand-UID.
std::string DefaultFolder();
// That folder's socket.
std::string DefaultSocket();
// Where a tool looks for a host's socket, in order: root's host first, then
// a host of the tool's own user.
std::vector<std::string> SocketPlaces();

}  // namespace hostpaths
