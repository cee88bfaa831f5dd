#include "platform/io/transport.h"
namespace platform::io::user {
std::shared_ptr<Transport> SocketTransport(const std::string& path, std::string* error) {
  if (error) *error = "not available: " + path;
  return nullptr;
}
}  // namespace platform::io::user
