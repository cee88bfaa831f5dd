// The host program with one COM port (COM3) as its driver, for the
// cross-process tests: the port's redirector is a loopback that sends every
// byte the port writes back to the port.
#include "core/global_objects.h"
#include "host/daemon.h"
#include "serial/serial_device.h"

namespace {

class LoopbackRedirector : public UARTClient, public TimerClient {
 public:
  LoopbackRedirector(VirtualUART* uart, TimerTable* table) : TimerClient(table), uart_(uart) {
    CreateMutexObject(mutex_);
    channel_ = uart->AttachRedirector(this);
    held_.SetSize(65536);
  }
  ~LoopbackRedirector() {
    uart_->DetachRedirector(this);
    timerTable->CancelTimer(&timer_);
    DestroyMutexObject(mutex_);
  }
  // Port data, held until the port takes it back.
  LONG ReceiveData(const UCHAR* bytes, LONG length) override {
    LONG n = static_cast<LONG>(held_.Write(bytes, static_cast<ULONG>(length)));
    Arm();
    return n;
  }
  LONG TransmitReady(ULONG reason) override {
    if (reason != TRANSMIT_READY_WORKER) {
      Arm();
      return 0;
    }
    return Deliver();
  }
  ULONG timeoutExpired(TimerSlot*, ULONG) override {
    timer_ = nullptr;
    Deliver();
    // Room again on this side: the port may send more.
    while (channel_ != nullptr && channel_->NotifySink(TRANSMIT_READY_WORKER) > 0) {
    }
    return 0;
  }
  bool PortOpen(VirtualUART*) override { return true; }
  bool PortClose(VirtualUART*) override {
    held_.Clear();
    return true;
  }
  void Lock() override { LockMutexObject(mutex_); }
  void Unlock() override { UnlockMutexObject(mutex_); }

 private:
  LONG Deliver() {
    UCHAR chunk[1024];
    LONG total = 0;
    for (;;) {
      ULONG n = held_.Peek(chunk, sizeof(chunk));
      if (n == 0 || channel_ == nullptr) break;
      LONG taken = channel_->Write(chunk, static_cast<LONG>(n));
      if (taken <= 0) break;
      held_.Read(nullptr, static_cast<ULONG>(taken));
      total += taken;
    }
    return total;
  }
  void Arm() {
    if (timer_ != nullptr) return;
    timerTable->SetTimer(this, &timer_, 0, 0);
    WakeTimerThread(this);
  }
  VirtualUART* uart_;
  UARTChannel* channel_ = nullptr;
  MutexHolder mutex_ = nullptr;
  TimerSlot* timer_ = nullptr;
  RingBuffer held_;
};

class LoopbackFactory : public RedirectorFactory {
 public:
  UARTClient* createServer(VirtualUART* uart, TimerTable* table) override {
    return new LoopbackRedirector(uart, table);
  }
  void destroy(UARTClient* redirector) override { delete static_cast<LoopbackRedirector*>(redirector); }
};

LoopbackFactory factory;
SerialControl control;
ZVSerialDevice* port = nullptr;

void Unload(PDRIVER_OBJECT) {
  delete port;
  port = nullptr;
  DestroyGlobalObjects();
}

// The driver's global objects come and go with this driver, as with the
// product's entry point.
NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  BuildGlobalObjects();
  KitDevice::InstallDispatch(driver);
  driver->DriverUnload = &Unload;
  port = new ZVSerialDevice(&control, &factory, 2);
  if (!NT_SUCCESS(port->ConstructionStatus())) {
    NTSTATUS status = port->ConstructionStatus();
    delete port;
    port = nullptr;
    DestroyGlobalObjects();
    return status;
  }
  return STATUS_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) { return HostMain(argc, argv, &Entry); }
