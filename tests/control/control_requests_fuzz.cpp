// The control device's requests from any caller: every request code (and
// any other), any input, any output length, sent by an administrator, a
// member of the administrator group, a port-group member or an ordinary
// user through the user-mode API. A request that pends must end when it is
// cancelled, and the handle's close must clean up after every one.
//
// The program runs in a network namespace of its own where it can, so that
// the auto-configuration requests reach only its own loopback; elsewhere
// they are answered as unsupported.
#include <sanitizer/lsan_interface.h>

#include <cstring>
#include <vector>

#include "control/control_device.h"
#include "control/control_requests.h"
#include "control/port_list_update.h"
#include "core/status_tables.h"
#include "platform/io/manager.h"
#include "platform/io/process.h"
#include "platform/io/transport.h"
#include "platform/io/user.h"
#include "platform/reg/host.h"
#include "tests/support/network_namespace.h"

namespace {

testsupport::OwnNetworkNamespace gNamespace;

namespace io = platform::io;

constexpr ULONG kAdministrators = 4242, kPortUsers = 4243;
constexpr ULONG kCodes[] = {CTLIOCTL_AUTOCONFIG,   CTLIOCTL_CONFIGURE,     CTLIOCTL_PORTCOUNTS,
                            CTLIOCTL_TRACEOPEN,    CTLIOCTL_TRACERESET,    CTLIOCTL_ACTIVITYOPEN,
                            CTLIOCTL_CONNINFOOPEN, CTLIOCTL_TRACEFILTER,   CTLIOCTL_TRACEECHO,
                            CTLIOCTL_TLSSETTINGS,  CTLIOCTL_CREDENTIALPROMPT};
constexpr size_t kCodeCount = sizeof kCodes / sizeof kCodes[0];
constexpr ULONG kMaxOutput = 128u << 10;

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  KitInstallDispatch(driver);
  auto* device = static_cast<ControlDevice*>(CreateControlDevice(driver, 0));
  if (!testsupport::InOwnNetworkNamespace()) device->SetAutoConfigHandler(nullptr);
  return device->ConstructionStatus();
}

// The driver stays loaded for the whole run; what it keeps lives in pool
// memory, which the leak checker does not search.
struct Setup {
  Setup() {
    __lsan::ScopedDisabler kept;
    std::string error;
    platform::reg::LoadText(
        "Windows Registry Editor Version 5.00\n\n"
        "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\CSSerial]\n\n"
        "[HKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\Zorvane\\Comstrand\\4.0]\n\n"
        "[HKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\Zorvane\\Comstrand\\Ports]\n",
        "fuzz", &error);
    portListServiceKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\CSSerial";
    PDRIVER_OBJECT driver = nullptr;
    if (!NT_SUCCESS(io::LoadDriver(&Entry, u"CSSerial", portListServiceKey, &driver))) __builtin_trap();
    io::SetAdministratorGroup(kAdministrators);
    callers = {io::MakeLocalProcess(7001, "root-tool", 0, 0, {}, 0),
               io::MakeLocalProcess(7002, "admin-tool", 1001, 1001, {kAdministrators}, 1),
               io::MakeLocalProcess(7003, "port-tool", 1002, 1002, {kPortUsers}, 1),
               io::MakeLocalProcess(7004, "user-tool", 1003, 1003, {}, 2)};
  }
  std::vector<io::ProcessRef> callers;
};

ULONG Get32(const uint8_t* p) {
  ULONG v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup* setup = new Setup;
  if (size < 6) return 0;
  const io::ProcessRef& caller = setup->callers[data[0] % setup->callers.size()];
  const size_t pick = data[1] % (kCodeCount + 1);
  ULONG code = pick < kCodeCount ? kCodes[pick] : 0;
  const ULONG outLength = Get32(data + 2) % (kMaxOutput + 1);
  size_t at = 6;
  if (pick == kCodeCount) {
    if (size < at + 4) return 0;
    code = Get32(data + at);
    at += 4;
  }
  std::vector<UCHAR> input(data + at, data + size);
  std::vector<UCHAR> output(outLength);

  io::user::UseTransport(io::user::InProcessTransport(caller));
  HANDLE h = CreateFileA("\\\\.\\CSSerialProxy", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) __builtin_trap();
  OVERLAPPED ov{};
  DWORD got = 0;
  BOOL ok = DeviceIoControl(h, code, input.empty() ? nullptr : input.data(), static_cast<DWORD>(input.size()),
                            output.empty() ? nullptr : output.data(), outLength, &got, &ov);
  if (!ok && GetLastError() == ERROR_IO_PENDING) {
    CancelIo(h);
    if (!GetOverlappedResultEx(h, &ov, &got, 10000, FALSE) && GetLastError() == WAIT_TIMEOUT)
      __builtin_trap();  // a pending request that ignores its cancel
  }
  if (got > outLength) __builtin_trap();
  CloseHandle(h);
  return 0;
}
