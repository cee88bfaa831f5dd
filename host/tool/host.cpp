// The connection to the host's device socket.
#include "host/tool/host.h"

#include <sys/stat.h>

#include <cstdlib>

#include "host/host_paths.h"
#include "host/tool/command.h"
#include "host/tool/output.h"
#include "platform/io/user.h"

namespace tool {
namespace {

std::string socketPath;  // --socket; empty: COMSTRAND_SOCKET or the default places
bool connected = false;

// The socket that --socket or COMSTRAND_SOCKET names, or "".
std::string NamedSocket() {
  if (!socketPath.empty()) return socketPath;
  const char* named = std::getenv(hostpaths::kSocketVariable);
  return named != nullptr ? named : "";
}

// The sockets to look for, in order.
std::vector<std::string> Places() {
  if (const std::string named = NamedSocket(); !named.empty()) return {named};
  return hostpaths::SocketPlaces();
}

}  // namespace

void SetHostSocket(const std::string& path) { socketPath = path; }

bool ConnectToHost() {
  if (connected) return true;
  const std::vector<std::string> places = Places();
  // The first place that holds something is the host's; without any, the
  // first is named in the error.
  std::string path = places.front();
  for (const std::string& place : places) {
    struct stat st {};
    if (stat(place.c_str(), &st) == 0) {
      path = place;
      break;
    }
  }
  std::string error;
  if (!platform::io::user::UseSocket(path, &error)) {
    if (error.rfind("cannot connect", 0) != 0) {
      // Reached, but not to be spoken to: said as it is.
    } else if (!NamedSocket().empty()) {
      error += " (is comstrand-host running with --socket " + path + "?)";
    } else {
      error += " (is comstrand-host running? its socket is looked for at " + places[0];
      for (size_t i = 1; i < places.size(); ++i) error += ", then " + places[i];
      error += std::string("; --socket PATH or ") + hostpaths::kSocketVariable + " names another)";
    }
    FailWith(error);
    return false;
  }
  connected = true;
  return true;
}

void DisconnectFromHost() {
  if (!connected) return;
  platform::io::user::Disconnect();
  connected = false;
}

}  // namespace tool
