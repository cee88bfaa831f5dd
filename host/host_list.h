// The server list of a dial string as both the host's registry check and
// the tool read it, so that they agree on what a port or a probe cannot
// dial: names separated by commas and blanks, the bracketed port after a
// name not part of it.
#pragma once

#include <string>
#include <vector>

namespace hostlist {

// The names of the list, in order.
std::vector<std::string> Names(const std::string& list);
// The names that are IPv6 addresses (a colon in the name), which the
// driver does not dial.
std::vector<std::string> IPv6Names(const std::string& list);

}  // namespace hostlist
