// Device controls through the I/O manager: in-process and through the device
// socket, side by side. Round trip: one synchronous request at a time (the
// time per iteration is the latency). Pipelined: 32 overlapped requests kept
// in flight (requests per second).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/io/manager.h"
#include "platform/io/socket_server.h"
#include "platform/io/user.h"

namespace {

constexpr ULONG kEcho = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
PDEVICE_OBJECT gDevice;

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}
NTSTATUS Succeed(PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS, 0); }
NTSTATUS Echo(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  return Complete(irp, STATUS_SUCCESS, s->Parameters.DeviceIoControl.InputBufferLength);
}
void Unload(PDRIVER_OBJECT) {
  UNICODE_STRING link;
  RtlInitUnicodeString(&link, u"\\DosDevices\\IoBench");
  IoDeleteSymbolicLink(&link);
  IoDeleteDevice(gDevice);
}
NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  UNICODE_STRING name, link;
  RtlInitUnicodeString(&name, u"\\Device\\IoBench");
  RtlInitUnicodeString(&link, u"\\DosDevices\\IoBench");
  NTSTATUS status = IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &gDevice);
  if (!NT_SUCCESS(status)) return status;
  gDevice->Flags |= DO_BUFFERED_IO;
  IoCreateSymbolicLink(&link, &name);
  for (UCHAR m : {IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}) driver->MajorFunction[m] = &Succeed;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = &Echo;
  driver->DriverUnload = &Unload;
  return STATUS_SUCCESS;
}

// The driver, the socket and one handle per transport, for the whole run.
struct Setup {
  PDRIVER_OBJECT driver = nullptr;
  platform::io::DeviceSocketServer server;
  std::string path = "/tmp/io_bench_" + std::to_string(getpid()) + ".sock";
  HANDLE handles[2] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};  // in-process, socket

  Setup() {
    std::string error;
    platform::io::LoadDriver(&Entry, u"IoBench", u"\\Registry\\Machine\\System\\IoBench", &driver);
    server.Start(path, &error);
    platform::io::user::UseInProcess();
    handles[0] = Open();
    platform::io::user::UseSocket(path, &error);
    handles[1] = Open();
  }
  ~Setup() {
    for (HANDLE h : handles) CloseHandle(h);
    platform::io::user::Disconnect();
    server.Stop();
    platform::io::UnloadDriver(driver);
  }
  static HANDLE Open() {
    return CreateFileA("\\\\.\\IoBench", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, nullptr);
  }
};

Setup& Shared() {
  static Setup setup;
  return setup;
}

void RoundTrip(benchmark::State& state) {
  HANDLE h = Shared().handles[state.range(0)];
  std::vector<UCHAR> in(static_cast<size_t>(state.range(1)), 0x42), out(in.size());
  for (auto _ : state) {
    OVERLAPPED ov{};
    DWORD n = 0;
    if (!DeviceIoControl(h, kEcho, in.data(), static_cast<DWORD>(in.size()), out.data(),
                         static_cast<DWORD>(out.size()), &n, &ov))
      GetOverlappedResultEx(h, &ov, &n, INFINITE, 0);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) ? "socket" : "in-process");
}
BENCHMARK(RoundTrip)->ArgsProduct({{0, 1}, {16, 4096}})->UseRealTime();

void Pipelined(benchmark::State& state) {
  HANDLE h = Shared().handles[state.range(0)];
  constexpr int kDepth = 32;
  UCHAR in[16] = {}, out[kDepth][16];
  OVERLAPPED ov[kDepth]{};
  bool busy[kDepth] = {};
  int next = 0;
  for (auto _ : state) {
    DWORD n;
    if (busy[next]) GetOverlappedResultEx(h, &ov[next], &n, INFINITE, 0);
    ov[next] = OVERLAPPED{};
    busy[next] = !DeviceIoControl(h, kEcho, in, sizeof in, out[next], sizeof out[next], &n, &ov[next]);
    next = (next + 1) % kDepth;
  }
  for (int i = 0; i < kDepth; ++i) {
    DWORD n;
    if (busy[i]) GetOverlappedResultEx(h, &ov[i], &n, INFINITE, 0);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) ? "socket" : "in-process");
}
BENCHMARK(Pipelined)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
