// `terminal`: standard input to a port and the port to standard output.
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "host/tool/command.h"
#include "host/tool/device.h"
#include "host/tool/output.h"

namespace {

int Run(const tool::Arguments& args) {
  if (args.size() != 1) return tool::UsageError(*tool::FindCommand("terminal"), "needs one DEVICE");
  const std::string& name = args[0];
  if (!tool::ConnectToHost()) return tool::kExitFailed;
  tool::Device device;
  if (!device.Open(name)) return tool::Fail("cannot open " + name, GetLastError());
  HANDLE h = device.handle();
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
  int code = tool::kExitOk;
  char buf[4096];
  for (;;) {
    ssize_t got = read(0, buf, sizeof buf);
    if (got <= 0) break;
    OVERLAPPED ov{};
    DWORD n;
    if (!WriteFile(h, buf, static_cast<DWORD>(got), &n, &ov) &&
        (GetLastError() != ERROR_IO_PENDING || !GetOverlappedResultEx(h, &ov, &n, INFINITE, 0))) {
      code = tool::Fail("write to " + name, GetLastError());
      break;
    }
  }
  CancelIo(h);
  reader.join();
  return code;
}

const tool::Registration kTerminal{{
    .name = "terminal",
    .synopsis = "terminal DEVICE",
    .summary = "a terminal on a port: standard input to it, what it receives to standard output",
    .help = "DEVICE is a port such as COM3. Ends at the end of standard input.\n",
    .run = Run,
}};

}  // namespace
