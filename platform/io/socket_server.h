// The device socket: a Unix-domain socket through which client processes
// open devices and send requests. One connection is one client process,
// whose identity comes from the socket's peer credentials; each handle it
// opens is one file object. When a connection ends, however it ends, its
// pending requests are cancelled and its file objects cleaned up and closed.
// A malformed message closes only the connection that sent it. What a
// user's connections make the host hold (memory and descriptors) has a cap
// per user, and descriptors are kept for the host and its administrators.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ke/ntdef.h"

namespace platform::io {

class Process;

class DeviceSocketServer {
 public:
  // `log` receives one line per event worth telling (a dropped client, a
  // refusal, a leak): `client` is the process whose connection made it come
  // (null for the server's own), `kind` what happened in the server's words
  // with nothing the client chose in it (a client can make its lines come
  // again and again; the log collapses them by user and kind). Standard
  // error when empty.
  using Log = std::function<void(const Process* client, const char* kind, const std::string& line)>;
  explicit DeviceSocketServer(Log log = {});
  ~DeviceSocketServer();
  DeviceSocketServer(const DeviceSocketServer&) = delete;
  DeviceSocketServer& operator=(const DeviceSocketServer&) = delete;

  // Told of every open that a client asked for and the I/O manager refused:
  // the client's process, its description "client PID (IMAGE)", the path
  // asked for ("\\.\COM3") and the status. What it returns (may be "") goes
  // to the client with the refusal as the reason. Set before Start.
  using OpenRefused = std::function<std::string(const Process& process, const std::string& client,
                                                const std::string& path, NTSTATUS status)>;
  void SetOpenRefused(OpenRefused observer);

  // Binds and listens. A path that a live server answers on is refused; a
  // stale socket file is replaced.
  bool Start(const std::string& path, std::string* error);
  // The same for the socket `name` inside the folder open as `folderFd`
  // (kept open, duplicated, until Stop): the socket is made, replaced and
  // removed there even if the folder's path changes meanwhile. `path` is
  // what messages call it.
  bool Start(int folderFd, const std::string& name, const std::string& path, std::string* error);
  // Ends every connection (as if each client had gone) and removes the socket.
  void Stop();
  SIZE_T Connections() const;
  // The client processes that hold the device that `path` ("\\.\COM3")
  // names open, through this server.
  std::vector<std::shared_ptr<Process>> Holders(const std::string& path) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::io
