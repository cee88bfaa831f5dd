// The kit's device objects: requests reach the object's operations, links
// name it, deletion removes both.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/io/manager.h"
#include "platform/io/user.h"
#include "platform/kit/kdevice.h"

namespace {

std::vector<UCHAR> gSeen;

class EchoDevice : public KDevice {
 public:
  NTSTATUS DeviceControl(PIRP irp) override {
    auto* s = IoGetCurrentIrpStackLocation(irp);
    gSeen.push_back(IRP_MJ_DEVICE_CONTROL);
    ULONG n = s->Parameters.DeviceIoControl.InputBufferLength;
    auto* b = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    for (ULONG i = 0; i < n; ++i) b[i] = static_cast<UCHAR>(b[i] + 1);
    return Complete(irp, STATUS_SUCCESS, n);
  }
  NTSTATUS CleanUp(PIRP irp) override {
    gSeen.push_back(IRP_MJ_CLEANUP);
    return KDevice::CleanUp(irp);
  }
};

EchoDevice* gDevice = nullptr;

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  KitInstallDispatch(driver);
  driver->DriverUnload = [](PDRIVER_OBJECT) {
    delete gDevice;
    gDevice = nullptr;
  };
  gDevice = new EchoDevice;
  return gDevice->CreateDevice(driver, u"KitEcho", u"KitEcho", FILE_DEVICE_UNKNOWN, 0, false);
}

TEST(KDevice, RequestsReachTheObjectAndUnloadRemovesIt) {
  platform::io::user::UseInProcess();
  PDRIVER_OBJECT driver = nullptr;
  ASSERT_EQ(platform::io::LoadDriver(&Entry, u"KitEcho", u"\\Registry\\Machine\\System\\KitEcho", &driver),
            STATUS_SUCCESS);
  int count = 0;
  KitForEachDevice(driver, [&](KDevice* d) { count += d == gDevice; });
  EXPECT_EQ(count, 1);
  HANDLE h = CreateFileA("\\\\.\\KitEcho", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  UCHAR buf[3] = {1, 2, 3};
  DWORD got = 0;
  ASSERT_TRUE(DeviceIoControl(h, 0x222004, buf, 3, buf, 3, &got, nullptr));
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(buf[2], 4);
  EXPECT_FALSE(ReadFile(h, buf, 1, &got, nullptr)) << "the default read slot refuses";
  CloseHandle(h);
  EXPECT_EQ(gSeen, (std::vector<UCHAR>{IRP_MJ_DEVICE_CONTROL, IRP_MJ_CLEANUP}));
  EXPECT_TRUE(platform::io::UnloadDriver(driver).empty());
  EXPECT_EQ(CreateFileA("\\\\.\\KitEcho", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
}

}  // namespace
