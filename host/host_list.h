// The server list of a dial string as both the host's registry check and
// the tool read it, so that they agree on what a port or a probe cannot
// dial: names separated by commas and blanks, the bracketed port after a
// name not part of it. What a name cannot be, and the words for it, are the
// port's own (core/server_names.h).
#pragma once

#include <string>
#include <vector>

namespace hostlist {

// The names of the list, in order.
std::vector<std::string> Names(const std::string& list);
// Why each name the driver does not dial is not dialled, in order: an
// IPv6 address, a host and a port written with a colon.
std::vector<std::string> UndiallableNames(const std::string& list);
// "the host is missing ([7007])" for a list that gives a port and no host
// before it; "" otherwise.
std::string MissingHost(const std::string& list);

}  // namespace hostlist
