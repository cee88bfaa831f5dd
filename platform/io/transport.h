// A transport carries a user-mode caller's opens and requests to an I/O
// manager: the one of this process, or a host's behind the device socket.
// Callbacks may run on any thread and must not block.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/io/manager.h"

namespace platform::io::user {

struct Result {
  NTSTATUS status;
  ULONG_PTR information;
  std::vector<UCHAR> output;
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual void Open(const std::u16string& ntPath, ACCESS_MASK access, ULONG64 tag,
                    std::function<void(NTSTATUS, ULONG64 file)> done) = 0;
  virtual void CancelOpen(ULONG64 tag) = 0;
  // Why the open of `tag` was refused, in the host's words ("" when it gave
  // no reason); asked once, after its `done` ran with a failure.
  virtual std::string TakeRefusal(ULONG64 tag) {
    (void)tag;
    return {};
  }
  virtual void Submit(ULONG64 file, RequestParams params, std::function<void(Result)> done) = 0;
  // A request with the caller's own buffers and routine, straight to the
  // I/O manager of this process; false (nothing sent) on a transport that
  // cannot, where Submit serves instead.
  virtual bool SubmitCaller(ULONG64 file, const CallerRequest& request) {
    (void)file;
    (void)request;
    return false;
  }
  virtual void Cancel(ULONG64 file, ULONG64 tag) = 0;
  virtual void Close(ULONG64 file) = 0;
  virtual bool Alive() const = 0;
  // The device names and links of the I/O manager behind the transport.
  virtual void List(std::function<void(std::vector<NameEntry>)> done) = 0;
  // Event objects: `signalled` runs each time a driver signals the event.
  virtual void CreateEvent(bool manualReset, bool initialState, std::function<void(HANDLE)> signalled,
                           std::function<void(NTSTATUS, HANDLE)> done) = 0;
  virtual void CloseEvent(HANDLE handle) = 0;
  // Ends the connection: every request still pending completes with
  // STATUS_CONNECTION_DISCONNECTED.
  virtual void Shutdown() {}
};

// The in-process transport, with the caller's identity (default: this
// process as it is).
std::shared_ptr<Transport> InProcessTransport(ProcessRef caller = nullptr);
// Connects to a host's device socket. A socket served by another user than
// root or this process's own is refused before anything is sent. `silent`
// as for UseSocket.
std::shared_ptr<Transport> SocketTransport(const std::string& path, std::string* error,
                                           std::function<void()> silent = {});
// Why no client can connect to a socket at `path`, or "" when one can:
// connect() takes the path whole, and a socket address holds at most 107
// bytes of it. A host refuses to serve such a path, with the same words.
std::string SocketPathProblem(const std::string& path);

// Makes `transport` the one CreateFileA uses.
void UseTransport(std::shared_ptr<Transport> transport);

}  // namespace platform::io::user
