// The connection to the host's device socket, and giving up on a host that
// takes the connection but does not answer.
#include "host/tool/host.h"

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "host/host_paths.h"
#include "host/tool/command.h"
#include "host/tool/output.h"
#include "platform/io/user.h"

namespace tool {
namespace {

std::string socketPath;  // --socket; empty: COMSTRAND_SOCKET or the default places
bool connected = false;
// The terminal as the command found it, put back when the command is cut
// short (a question may have its echo off).
termios terminalAtStart{};
bool terminalSaved = false;

// A host that leaves a request without a word ends the command, whatever
// it waits for. Runs on the connection's own thread, so the command's
// threads are left where they wait.
[[noreturn]] void GiveUp(const std::string& path) {
  if (terminalSaved) tcsetattr(0, TCSANOW, &terminalAtStart);
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", kProgram, platform::io::user::NoAnswerText(path).c_str());
  std::fflush(stderr);
  _exit(kExitFailed);
}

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
  terminalSaved = isatty(0) && tcgetattr(0, &terminalAtStart) == 0;
  if (!platform::io::user::UseSocket(path, &error, [path] { GiveUp(path); })) {
    if (error.rfind("cannot connect", 0) != 0) {
      // Reached, but not to be spoken to or not answering: said as it is.
    } else if (!socketPath.empty()) {
      error += " (is comstrand-host running with --socket " + path + "?)";
    } else if (!NamedSocket().empty()) {
      error += " (is comstrand-host running with --socket " + path + "? " + hostpaths::kSocketVariable +
               " names it; without it the default places are looked at)";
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
