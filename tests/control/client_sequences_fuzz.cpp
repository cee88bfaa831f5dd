// Sequences of opens, requests, cancels and closes on the control device by
// two clients at once, root and a user of no group, against the whole
// driver as the host loads it: any request code (the real ones with buffers
// of their exact lengths, fuzzed contents), each client's events in the
// fields that take one, several handles each. No sequence may reach a bug
// check (the platform aborts, which the fuzzer reports), and once every
// handle and event of a sequence is closed, nothing it made is left: no
// mapping, trace reader, status client or place in a quota.
//
// The program runs in a network namespace of its own where it can, so that
// sessions reach only its own loopback; elsewhere they are not offered.
#include <sanitizer/lsan_interface.h>

#include <cstring>
#include <memory>
#include <vector>

#include "control/control_device.h"
#include "control/control_requests.h"
#include "control/credential_broker.h"
#include "core/debug_trace.h"
#include "host/driver_setup.h"
#include "platform/io/errorlog.h"
#include "platform/io/manager.h"
#include "platform/io/mdl.h"
#include "platform/io/process.h"
#include "platform/io/transport.h"
#include "platform/io/user.h"
#include "platform/reg/host.h"
#include "tests/support/network_namespace.h"

namespace {

testsupport::OwnNetworkNamespace gNamespace;

namespace io = platform::io;

constexpr ULONG kCodes[] = {CTLIOCTL_AUTOCONFIG,   CTLIOCTL_CONFIGURE,     CTLIOCTL_PORTCOUNTS,
                            CTLIOCTL_TRACEOPEN,    CTLIOCTL_TRACERESET,    CTLIOCTL_ACTIVITYOPEN,
                            CTLIOCTL_CONNINFOOPEN, CTLIOCTL_TRACEFILTER,   CTLIOCTL_TRACEECHO,
                            CTLIOCTL_TLSSETTINGS,  CTLIOCTL_CREDENTIALPROMPT};
constexpr size_t kCodeCount = sizeof kCodes / sizeof kCodes[0];

// The lengths a request of the code is taken at.
std::vector<ULONG> ExactLengths(ULONG code) {
  switch (code) {
    case CTLIOCTL_AUTOCONFIG:
      return {kAutoConfigStop, kAutoConfigGetNotification, kAutoConfigStartServer, kAutoConfigStartProxyDetect,
              kAutoConfigStartProxyTest, kAutoConfigStartProxyTestNamed};
    case CTLIOCTL_CONFIGURE: return {68, 148, 584, 20, 588, 32788, 65552, 81940};
    case CTLIOCTL_PORTCOUNTS: return {kPortCountsLength};
    case CTLIOCTL_TRACEOPEN: return {8, 12};
    case CTLIOCTL_TRACERESET: return {4};
    case CTLIOCTL_ACTIVITYOPEN:
    case CTLIOCTL_CONNINFOOPEN: return {12, 24};
    case CTLIOCTL_TRACEFILTER: return {kTraceFilterLength};
    case CTLIOCTL_TRACEECHO: return {kTraceEchoLength};
    case CTLIOCTL_TLSSETTINGS: return {1048, 456, 148, 656, 528, 144};
    case CTLIOCTL_CREDENTIALPROMPT: return {12, 56, kRtcCommandLength};
    default: return {16};
  }
}

const char16_t kService[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\CSSerial";

// The driver stays loaded for the whole run; what it keeps lives in pool
// memory, which the leak checker does not search.
struct Setup {
  Setup() {
    __lsan::ScopedDisabler kept;
    std::string error;
    platform::reg::LoadText(
        "Windows Registry Editor Version 5.00\n\n"
        "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\CSSerial]\n\n"
        "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\Terminal Server]\n"
        "\"TSAppCompat\"=dword:00000000\n\n"
        "[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP]\n\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion]\n"
        "\"SystemRoot\"=\"C:\\\\Windows\"\n\n"
        "[HKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\Zorvane\\Comstrand\\4.0]\n\n"
        "[HKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\Zorvane\\Comstrand\\Ports]\n",
        "fuzz.reg", &error);
    PDRIVER_OBJECT driver = nullptr;
    if (!NT_SUCCESS(io::LoadDriver(&ComstrandDriverEntry, u"CSSerial", kService, &driver)) || !controlDevice)
      __builtin_trap();
    if (!testsupport::InOwnNetworkNamespace()) controlDevice->SetAutoConfigHandler(nullptr);
    // Refusals are written to the event log; the run needs no copy of them.
    io::SetEventLogSink([](const io::EventLogEntry&) {});
    clients[0] = io::MakeLocalProcess(7101, "root-tool", 0, 0, {}, 1);
    clients[1] = io::MakeLocalProcess(7102, "user-tool", 65534, 65534, {}, 2);
    for (int i = 0; i < 2; ++i) transports[i] = io::user::InProcessTransport(clients[i]);
  }
  io::ProcessRef clients[2];
  std::shared_ptr<io::user::Transport> transports[2];
};

// The input, read a field at a time; zeros once it runs out.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool More() const { return at_ < size_; }
  uint8_t U8() { return at_ < size_ ? data_[at_++] : 0; }
  ULONG U16() { return U8() | static_cast<ULONG>(U8()) << 8; }
  ULONG U32() { return U16() | U16() << 16; }
  void Fill(UCHAR* to, size_t n) {
    for (size_t i = 0; i < n; ++i) to[i] = U8();
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// A request that pended: its buffers live until it ends.
struct Pending {
  OVERLAPPED ov{};
  std::vector<UCHAR> buffer;
};

struct Slot {
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::vector<std::unique_ptr<Pending>> pending;
};

// Cancels what the handle has pending and waits for each to end.
void Drain(Slot& s) {
  if (s.pending.empty()) return;
  CancelIo(s.handle);
  for (auto& p : s.pending) {
    DWORD got = 0;
    if (!GetOverlappedResultEx(s.handle, &p->ov, &got, 10000, FALSE) && GetLastError() == WAIT_TIMEOUT)
      __builtin_trap();  // a pending request that ignores its cancel
  }
  s.pending.clear();
}

void CloseSlot(Slot& s) {
  if (s.handle == INVALID_HANDLE_VALUE) return;
  Drain(s);
  CloseHandle(s.handle);
  s.handle = INVALID_HANDLE_VALUE;
}

}  // namespace

// The whole driver gives each run tens of thousands of coverage features,
// and the entropic schedule's bookkeeping of them costs ten times the run
// itself: it is off unless the command line says otherwise.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<char*> args;
  static char entropicOff[] = "-entropic=0";
  bool chosen = false;
  for (int i = 0; i < *argc; ++i) {
    args.push_back((*argv)[i]);
    if (i > 0 && std::strncmp((*argv)[i], "-entropic=", 10) == 0) chosen = true;
  }
  if (!chosen) args.insert(args.begin() + 1, entropicOff);
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup* setup = new Setup;
  constexpr int kSlots = 4, kOps = 48;
  Slot slots[2][kSlots];
  HANDLE events[2] = {nullptr, nullptr};
  Input in(data, size);
  for (int op = 0; op < kOps && in.More(); ++op) {
    const uint8_t what = in.U8();
    const int client = what & 1;
    Slot& slot = slots[client][(what >> 1) & (kSlots - 1)];
    io::user::UseTransport(setup->transports[client]);
    switch ((what >> 3) % 6) {
      case 0:  // open
        if (slot.handle == INVALID_HANDLE_VALUE)
          slot.handle = CreateFileA("\\\\.\\CSSerialProxy", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED, nullptr);
        break;
      case 1:  // close
        CloseSlot(slot);
        break;
      case 2:  // the client's event: made, or closed
        if (events[client] == nullptr) {
          events[client] = CreateEventA(nullptr, in.U8() & 1, FALSE, nullptr);
        } else {
          CloseHandle(events[client]);
          events[client] = nullptr;
        }
        break;
      case 3:  // cancel
        Drain(slot);
        break;
      default: {  // a request
        const uint8_t pick = in.U8();
        const ULONG code = pick % (kCodeCount + 1) < kCodeCount ? kCodes[pick % (kCodeCount + 1)] : in.U32();
        const std::vector<ULONG> lengths = ExactLengths(code);
        const uint8_t shape = in.U8();
        const ULONG length = shape < 224 ? lengths[shape % lengths.size()] : in.U16() % 1200;
        const ULONG output = (shape & 16) ? in.U16() % 1200 : length;
        auto p = std::make_unique<Pending>();
        p->buffer.assign(std::max(length, output), 0);
        in.Fill(p->buffer.data(), std::min<size_t>(length, in.U8()));
        // The client's event where requests take one, as a 32- or 64-bit
        // caller would place it.
        const ULONG64 event = reinterpret_cast<ULONG_PTR>(events[client]);
        if ((shape & 32) && length >= 8) std::memcpy(p->buffer.data(), &event, 8);
        if ((shape & 64) && length >= 24) std::memcpy(p->buffer.data() + 16, &event, 8);
        // Trace buffers of any size are allowed; small ones keep the run quick.
        if (code == CTLIOCTL_TRACEOPEN && length >= 4) {
          ULONG capacity;
          std::memcpy(&capacity, p->buffer.data(), 4);
          capacity %= 1u << 16;
          std::memcpy(p->buffer.data(), &capacity, 4);
        }
        if (slot.handle == INVALID_HANDLE_VALUE) break;
        DWORD got = 0;
        BOOL ok = DeviceIoControl(slot.handle, code, length ? p->buffer.data() : nullptr, length,
                                  output ? p->buffer.data() : nullptr, output, &got, &p->ov);
        if (!ok && GetLastError() == ERROR_IO_PENDING)
          slot.pending.push_back(std::move(p));
        else if (got > output)
          __builtin_trap();
        break;
      }
    }
  }
  for (auto& own : slots)
    for (Slot& s : own) CloseSlot(s);
  for (HANDLE& e : events)
    if (e != nullptr) CloseHandle(e);
  io::user::UseInProcess();
  if (!io::WaitForCloses()) __builtin_trap();
  // Nothing of the sequence is left.
  if (io::OutstandingUserMappings() != 0 || debugTrace->ReaderCount() != 0 ||
      controlDevice->TraceReaders().Count() != 0 || controlDevice->ActivityClientList().Count() != 0 ||
      controlDevice->ConnectionClientList().Count() != 0)
    __builtin_trap();
  if (controlDevice->HandleQuota().Held() != 0 || controlDevice->StatusClientQuota().Held() != 0 ||
      controlDevice->TraceReaderQuota().Held() != 0)
    __builtin_trap();
  return 0;
}
