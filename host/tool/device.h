// Opening a device of the host and sending it one control request, for the
// commands that speak to COM ports and the control device.
#pragma once

#include <string>
#include <vector>

#include "platform/io/user.h"

namespace tool {

// "\\.\NAME" for a bare name such as COM3 or CSSerialProxy; a full path as is.
std::string DevicePath(const std::string& name);

// Prints why `name` could not be opened and returns kExitFailed, with the
// host's reason for a refusal (platform::io::user::LastOpenRefusal): the
// user is not in the port group, or something holds the port already.
int OpenFailure(const std::string& name, DWORD error, const std::string& why);

// An open device handle, closed with the object.
class Device {
 public:
  Device() = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device();

  // Opens NAME for overlapped reads, writes and requests; false with
  // GetLastError() set when the host refuses.
  bool Open(const std::string& name);
  HANDLE handle() const { return handle_; }

  // One device control, waiting at most `timeoutMs` (cancelled after it).
  // True when it completed; false with GetLastError() set otherwise (the
  // bytes of an ERROR_MORE_DATA answer are still in `out`).
  bool Control(DWORD code, const std::vector<UCHAR>& in, std::vector<UCHAR>* out, DWORD timeoutMs = INFINITE);

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

}  // namespace tool
