// The connection to the host's device socket.
#include "host/tool/host.h"

#include "host/tool/command.h"
#include "host/tool/output.h"
#include "platform/io/user.h"

namespace tool {
namespace {

std::string socketPath;
bool connected = false;

}  // namespace

void SetHostSocket(const std::string& path) { socketPath = path; }

bool ConnectToHost() {
  if (connected) return true;
  std::string error;
  if (!platform::io::user::UseSocket(socketPath, &error)) {
    FailWith(error + " (is comstrand-host running with --socket " + socketPath + "?)");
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
