// comstrand-tool: a person's access to the devices of a running host.
//
//   comstrand-tool [--socket PATH] list
//   comstrand-tool [--socket PATH] terminal DEVICE
//   comstrand-tool [--socket PATH] ioctl DEVICE CODE [HEXINPUT] [--out N] [--timeout MS]
//
// DEVICE is a name such as COM3 or CSSerialProxy (or a full "\\.\" path).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/io/user.h"

namespace {

constexpr char kProgram[] = "comstrand-tool";

int Usage() {
  std::fprintf(stderr,
               "usage: %s [--socket PATH] list\n"
               "       %s [--socket PATH] terminal DEVICE\n"
               "       %s [--socket PATH] ioctl DEVICE CODE [HEXINPUT] [--out N] [--timeout MS]\n",
               kProgram, kProgram, kProgram);
  return 2;
}

std::string ErrorText(DWORD e) {
  switch (e) {
    case ERROR_FILE_NOT_FOUND: return "no such device";
    case ERROR_ACCESS_DENIED: return "access denied";
    case WAIT_TIMEOUT: return "time-out";
    case ERROR_OPERATION_ABORTED: return "request cancelled";
    case ERROR_INVALID_FUNCTION: return "request not supported by the device";
    case ERROR_INVALID_PARAMETER: return "invalid parameter";
    case ERROR_INSUFFICIENT_BUFFER: return "buffer too small";
    case ERROR_MORE_DATA: return "more data than the output buffer holds";
    case ERROR_NETNAME_DELETED: return "connection to the host lost";
    default: return "error " + std::to_string(e);
  }
}

int Fail(const std::string& what, DWORD e) {
  std::fprintf(stderr, "%s: %s: %s\n", kProgram, what.c_str(), ErrorText(e).c_str());
  return 1;
}

std::string DevicePath(const std::string& name) { return name.rfind("\\", 0) == 0 ? name : "\\\\.\\" + name; }

bool ParseHex(const std::string& text, std::vector<UCHAR>* out) {
  std::string digits;
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c)) && c != ':' && c != ',') digits += c;
  if (digits.size() % 2) return false;
  for (size_t i = 0; i < digits.size(); i += 2) {
    char* end = nullptr;
    std::string byte = digits.substr(i, 2);
    unsigned long v = std::strtoul(byte.c_str(), &end, 16);
    if (*end) return false;
    out->push_back(static_cast<UCHAR>(v));
  }
  return true;
}

int List() {
  for (auto& [name, target] : platform::io::user::ListDevices()) {
    if (target.empty()) std::printf("%s\n", name.c_str());
    else std::printf("%s -> %s\n", name.c_str(), target.c_str());
  }
  return 0;
}

int Terminal(const std::string& device) {
  HANDLE h = CreateFileA(DevicePath(device).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail("cannot open " + device, GetLastError());
  std::thread reader([h] {
    for (;;) {
      char buf[4096];
      OVERLAPPED ov{};
      DWORD n = 0;
      if (!ReadFile(h, buf, sizeof buf, &n, &ov) &&
          (GetLastError() != ERROR_IO_PENDING || !GetOverlappedResultEx(h, &ov, &n, INFINITE, 0)))
        return;
      if (n) {
        fwrite(buf, 1, n, stdout);
        fflush(stdout);
      }
    }
  });
  int code = 0;
  char buf[4096];
  for (;;) {
    ssize_t got = read(0, buf, sizeof buf);
    if (got <= 0) break;
    OVERLAPPED ov{};
    DWORD n;
    if (!WriteFile(h, buf, static_cast<DWORD>(got), &n, &ov) &&
        (GetLastError() != ERROR_IO_PENDING || !GetOverlappedResultEx(h, &ov, &n, INFINITE, 0))) {
      code = Fail("write to " + device, GetLastError());
      break;
    }
  }
  CancelIo(h);
  reader.join();
  CloseHandle(h);
  return code;
}

int Ioctl(const std::string& device, const std::vector<std::string>& args) {
  if (args.empty()) return Usage();
  char* end = nullptr;
  unsigned long code = std::strtoul(args[0].c_str(), &end, 0);
  if (*end || args[0].empty()) {
    std::fprintf(stderr, "%s: bad control code %s\n", kProgram, args[0].c_str());
    return 2;
  }
  std::vector<UCHAR> input;
  DWORD outSize = 4096, timeoutMs = 10000;
  for (size_t i = 1; i < args.size(); ++i) {
    if ((args[i] == "--out" || args[i] == "--timeout") && i + 1 < args.size()) {
      unsigned long v = std::strtoul(args[i + 1].c_str(), &end, 0);
      if (*end) return Usage();
      (args[i] == "--out" ? outSize : timeoutMs) = static_cast<DWORD>(v);
      ++i;
    } else if (!ParseHex(args[i], &input)) {
      std::fprintf(stderr, "%s: bad hex input %s\n", kProgram, args[i].c_str());
      return 2;
    }
  }
  HANDLE h = CreateFileA(DevicePath(device).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail("cannot open " + device, GetLastError());
  std::vector<UCHAR> out(outSize);
  OVERLAPPED ov{};
  DWORD n = 0;
  BOOL ok = DeviceIoControl(h, static_cast<DWORD>(code), input.data(), static_cast<DWORD>(input.size()), out.data(),
                            outSize, &n, &ov);
  if (!ok && GetLastError() == ERROR_IO_PENDING) {
    ok = GetOverlappedResultEx(h, &ov, &n, timeoutMs, 0);
    if (!ok && GetLastError() == WAIT_TIMEOUT) {
      CancelIo(h);
      GetOverlappedResultEx(h, &ov, &n, INFINITE, 0);
      SetLastError(WAIT_TIMEOUT);
    }
  }
  DWORD error = ok ? 0 : GetLastError();
  CloseHandle(h);
  if (!ok && error != ERROR_MORE_DATA) return Fail("control code " + args[0], error);
  for (DWORD i = 0; i < n && i < outSize; ++i) std::printf("%02x%s", out[i], (i + 1) % 16 == 0 ? "\n" : " ");
  if (n % 16) std::printf("\n");
  std::printf("%u byte(s)%s\n", n, ok ? "" : " (output buffer too small)");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socketPath = "/tmp/comstrand.sock";
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "--socket") {
    socketPath = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return Usage();
  std::string error;
  if (!platform::io::user::UseSocket(socketPath, &error)) {
    std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
    return 1;
  }
  int code;
  if (args[0] == "list" && args.size() == 1) code = List();
  else if (args[0] == "terminal" && args.size() == 2) code = Terminal(args[1]);
  else if (args[0] == "ioctl" && args.size() >= 3) code = Ioctl(args[1], {args.begin() + 2, args.end()});
  else code = Usage();
  platform::io::user::Disconnect();
  return code;
}
