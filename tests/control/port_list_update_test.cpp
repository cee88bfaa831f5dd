// A new port list sent to the control device: devices made, enabled and
// disabled, unit keys written and deleted, the unit map, and the event-log
// entry of a unit that cannot be made.
#include "control/port_list_update.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "control/control_requests.h"
#include "core/driver_components.h"
#include "platform/io/errorlog.h"
#include "platform/reg/host.h"
#include "tests/serial/serial_test_support.h"

namespace {

using serialtest::TestFactory;
namespace clk = platform::clock;

constexpr char16_t kService[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\PlTest";
constexpr char kUnitKeys[] = "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\PlTest\\Devices\\CSSerial";
constexpr LONG kFailingUnit = 8;

TestFactory* gFactory = nullptr;

KDevice* MakePort(PDRIVER_OBJECT driver, KDevice*, LONG unit) {
  if (unit == kFailingUnit) return nullptr;
  KitDevice::InstallDispatch(driver);
  return new ZVSerialDevice(controlDevice, gFactory, unit);
}

std::vector<ZVSerialDevice*> Ports(PDRIVER_OBJECT driver) {
  std::vector<ZVSerialDevice*> ports;
  KitForEachDevice(driver, [&](KDevice* d) {
    if (auto* p = dynamic_cast<ZVSerialDevice*>(d)) ports.push_back(p);
  });
  return ports;
}

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  KitInstallDispatch(driver);
  driver->DriverUnload = [](PDRIVER_OBJECT d) {
    for (ZVSerialDevice* p : Ports(d)) delete p;
    delete controlDevice;
  };
  return CreateControlDevice(driver, 0) ? controlDevice->ConstructionStatus() : STATUS_INSUFFICIENT_RESOURCES;
}

class PortListUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    serialtest::ResetRegistry(std::string("[") + kUnitKeys + "]\n");
    platform::io::ClearEventLogEntries();
    platform::io::SetEventLogSink([](const platform::io::EventLogEntry&) {});
    gFactory = &factory_;
    saved_ = driverComponents;
    driverComponents.createSerialDevice = &MakePort;
    portListServiceKey = kService;
    platform::io::user::UseInProcess();
    ASSERT_EQ(platform::io::LoadDriver(&Entry, u"PlTest", kService, &driver_), STATUS_SUCCESS);
    h_ = CreateFileA("\\\\.\\CSSerialProxy", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h_, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    CloseHandle(h_);
    clk::Run(20000, 1000);
    EXPECT_TRUE(platform::io::UnloadDriver(driver_).empty());
    driverComponents = saved_;
    portListServiceKey.clear();
    gFactory = nullptr;
  }
  DWORD Send(std::initializer_list<const char*> names) {
    std::vector<UCHAR> b(ConfigureLength(CONFIGURE_PORTLIST), 0);
    ULONG type = CONFIGURE_PORTLIST;
    std::memcpy(b.data() + 8, &type, 4);
    size_t at = 16;
    for (const char* n : names) {
      std::memcpy(b.data() + at, n, std::strlen(n));
      at += std::strlen(n) + 1;
    }
    DWORD got = 0;
    BOOL ok = DeviceIoControl(h_, CTLIOCTL_CONFIGURE, b.data(), static_cast<DWORD>(b.size()), b.data(),
                              static_cast<DWORD>(b.size()), &got, nullptr);
    return ok ? 0 : GetLastError();
  }
  ZVSerialDevice* Port(LONG unit) {
    for (ZVSerialDevice* p : Ports(driver_))
      if (p->Unit() == unit) return p;
    return nullptr;
  }
  static bool HasKey(LONG unit) {
    return platform::reg::SaveText().find(std::string("[") + kUnitKeys + "\\" + std::to_string(unit) + "]") !=
           std::string::npos;
  }
  static std::string KeyText(LONG unit) {
    std::string all = platform::reg::SaveText();
    size_t at = all.find(std::string("[") + kUnitKeys + "\\" + std::to_string(unit) + "]");
    if (at == std::string::npos) return "";
    size_t end = all.find("\n[", at + 1);
    return all.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }

  PDRIVER_OBJECT driver_ = nullptr;
  HANDLE h_ = INVALID_HANDLE_VALUE;
  TestFactory factory_;
  DriverComponents saved_;
};

TEST_F(PortListUpdateTest, ListMakesPortsWritesKeysAndLogsAUnitThatCannotBeMade) {
  const std::string longName = std::string(5000, 'X') + "2";
  ASSERT_EQ(Send({"COM5", "COM5", longName.c_str(), "CX", "COM0", "COM4096", "COM4097", "COM9"}), 0u);
  // COM5 named twice is one device; names without a unit are ignored; a
  // long name's unit is read from its end.
  ASSERT_EQ(Ports(driver_).size(), 4u);
  for (LONG unit : {4, 1, 4095, 4096}) {
    ASSERT_NE(Port(unit), nullptr) << unit;
    EXPECT_FALSE(Port(unit)->Disabled()) << unit;
    EXPECT_TRUE(HasKey(unit)) << unit;
  }
  EXPECT_NE(KeyText(4).find("NTName"), std::string::npos);
  EXPECT_NE(KeyText(4).find("CSSerial4"), std::string::npos);
  EXPECT_NE(KeyText(4).find("COM5"), std::string::npos);
  const UCHAR* map = controlDevice->UnitMap();
  for (LONG unit = 0; unit < static_cast<LONG>(kUnitMapSize); ++unit)
    EXPECT_EQ(map[unit], (unit == 1 || unit == 4 || unit == 4095 || unit == kFailingUnit) ? 1 : 0) << unit;
  // The unit that could not be made keeps its key and leaves one entry.
  EXPECT_TRUE(HasKey(kFailingUnit));
  auto log = platform::io::EventLogEntries();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(static_cast<ULONG>(log[0].errorCode), 0xC0070001u);
  EXPECT_EQ(log[0].uniqueErrorValue, 1u);
  EXPECT_EQ(static_cast<ULONG>(log[0].finalStatus), 0xC0000240u);
  EXPECT_EQ(log[0].strings, std::vector<std::string>{"CSSerial8"});
}

TEST_F(PortListUpdateTest, PortsLeaveAndComeBackAsTheSameDevice) {
  ASSERT_EQ(Send({"COM5", "COM2"}), 0u);
  ZVSerialDevice* com5 = Port(4);
  ZVSerialDevice* com2 = Port(1);
  ASSERT_NE(com5, nullptr);
  ASSERT_NE(com2, nullptr);

  // The same list again leaves the keys of enabled ports as they are.
  std::string error;
  ASSERT_TRUE(platform::reg::LoadText(std::string("Windows Registry Editor Version 5.00\n[") + kUnitKeys +
                                          "\\1]\n\"NTName\"=\"Edited\"\n",
                                      "edit.reg", &error))
      << error;
  ASSERT_EQ(Send({"COM5", "COM2"}), 0u);
  EXPECT_NE(KeyText(1).find("Edited"), std::string::npos);
  EXPECT_EQ(Ports(driver_).size(), 2u);

  ASSERT_EQ(Send({"COM2"}), 0u);
  EXPECT_TRUE(com5->Disabled());
  EXPECT_FALSE(HasKey(4));
  EXPECT_FALSE(com2->Disabled());
  EXPECT_EQ(controlDevice->UnitMap()[4], 0);

  ASSERT_EQ(Send({"COM5"}), 0u);
  EXPECT_EQ(Port(4), com5);
  EXPECT_FALSE(com5->Disabled());
  EXPECT_TRUE(HasKey(4));
  EXPECT_TRUE(com2->Disabled());
  EXPECT_EQ(Ports(driver_).size(), 2u);

  ASSERT_EQ(Send({}), 0u);  // the empty list
  EXPECT_TRUE(com5->Disabled());
  EXPECT_TRUE(com2->Disabled());
  EXPECT_FALSE(HasKey(4));
  EXPECT_FALSE(HasKey(1));
}

}  // namespace
