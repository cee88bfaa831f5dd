// Device handles and one-request control calls over the host's socket.
#include "host/tool/device.h"

#include "host/tool/control.h"
#include "host/tool/output.h"

namespace tool {

// Opens a device by name and runs one overlapped request on it, waiting for its end, so that
// callers see a plain blocking call with its result in GetLastError(). Device owns the handle from
// Open until its destructor.
std::string DevicePath(const std::string& name) { return name.rfind("\\", 0) == 0 ? name : "\\\\.\\" + name; }

int OpenFailure(const std::string& name, DWORD error, const std::string& why) {
  if (error == ERROR_ACCESS_DENIED && !why.empty()) return FailWith("cannot open " + name + ": access denied: " + why);
  if (error == ERROR_ACCESS_DENIED && ComNumber(name) != 0)
    return FailWith("cannot open " + name +
                    ": access denied (the port is open already, or this user may not open the host's ports)");
  return Fail("cannot open " + name, error);
}

Device::~Device() {
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
}

bool Device::Open(const std::string& name) {
  handle_ = CreateFileA(DevicePath(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OVERLAPPED, nullptr);
  return handle_ != INVALID_HANDLE_VALUE;
}

bool Device::Control(DWORD code, const std::vector<UCHAR>& in, std::vector<UCHAR>* out, DWORD timeoutMs) {
  OVERLAPPED ov{};
  DWORD n = 0;
  BOOL ok = DeviceIoControl(handle_, code, const_cast<UCHAR*>(in.data()), static_cast<DWORD>(in.size()),
                            out->data(), static_cast<DWORD>(out->size()), &n, &ov);
  if (!ok && GetLastError() == ERROR_IO_PENDING) {
    ok = GetOverlappedResultEx(handle_, &ov, &n, timeoutMs, 0);
    if (!ok && GetLastError() == WAIT_TIMEOUT) {
      CancelIo(handle_);
      // The cancelled request still refers to ov and the caller's buffers, so it must have ended
      // before this method returns. The wait sets an error of its own, hence the time-out is put
      // back after it.
      GetOverlappedResultEx(handle_, &ov, &n, INFINITE, 0);
      SetLastError(WAIT_TIMEOUT);
    }
  }
  DWORD error = ok ? ERROR_SUCCESS : GetLastError();
  // The size of `out` is the room for the answer on entry and the bytes received on return; a
  // caller that reuses the vector has to size it again.
  out->resize(std::min<size_t>(n, out->size()));
  SetLastError(error);
  return ok;
}

}  // namespace tool
