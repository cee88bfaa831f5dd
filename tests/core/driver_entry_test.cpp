// Start-up and unload: the unit enumeration, the order of failures and what
// each leaves in the registry and the event log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/driver_components.h"
#include "core/driver_entry.h"
#include "core/global_objects.h"
#include "core/registry_settings.h"
#include "core/status_tables.h"
#include "platform/io/errorlog.h"
#include "platform/io/manager.h"
#include "platform/reg/host.h"

namespace {

std::vector<LONG> gMade;
LONG gFailUnit = -1;
std::vector<LONG> gMarked;

class FakeSerial : public KDevice {
 public:
  explicit FakeSerial(LONG unit) : unit_(unit) {}
  NTSTATUS ConstructorStatus() const override { return unit_ == gFailUnit ? STATUS_INVALID_DEVICE_STATE : KDevice::ConstructorStatus(); }
  LONG unit_;
};

class FakeControl : public KDevice, public ControlDeviceApi {
 public:
  bool TracksConfiguredUnits() const override { return true; }
  NTSTATUS MarkUnitConfigured(LONG unit) override {
    gMarked.push_back(unit);
    map_[unit] = 1;
    return STATUS_SUCCESS;
  }
  const UCHAR* ConfiguredUnits() override { return map_; }
  UCHAR map_[4096] = {};
};

struct Scenario {
  bool resolverStarts = true;
  bool entropyStarts = true;
};
Scenario gScenario;
int gEntropyLive = 0;

void Install() {
  DriverComponents& c = driverComponents;
  c = DriverComponents{};
  c.createControlDevice = [](PDRIVER_OBJECT driver, LONG) -> KDevice* {
    auto* d = new FakeControl;
    d->CreateDevice(driver, u"CSProxyDevice", u"CSSerialProxy", FILE_DEVICE_UNKNOWN, 0, false);
    return d;
  };
  c.createSerialDevice = [](PDRIVER_OBJECT driver, KDevice*, LONG unit) -> KDevice* {
    auto* d = new FakeSerial(unit);
    WCHAR name[24] = u"CSSerial";
    std::u16string n = u"CSSerial" + std::u16string(1, static_cast<char16_t>(u'0' + unit));
    for (size_t i = 0; i < n.size(); ++i) name[i] = n[i];
    name[n.size()] = 0;
    d->CreateDevice(driver, name, nullptr, FILE_DEVICE_SERIAL_PORT, 0, false);
    gMade.push_back(unit);
    return d;
  };
  c.createEntropy = []() -> void* {
    ++gEntropyLive;
    return &gEntropyLive;
  };
  c.startEntropy = [](void*) { return gScenario.entropyStarts; };
  c.stopEntropy = [](void*) {};
  c.deleteEntropy = [](void*) { --gEntropyLive; };
  c.startResolver = []() -> ULONG { return gScenario.resolverStarts ? 1 : 0; };
  c.stopResolver = [] {};
}

const char* kService = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\CSTest";

class DriverEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gMade.clear();
    gMarked.clear();
    gFailUnit = -1;
    gScenario = {};
    platform::reg::Clear();
    std::string error;
    ASSERT_TRUE(platform::reg::LoadText("Windows Registry Editor Version 5.00\n\n"
                                        "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\CSTest]\n\n"
                                        "[HKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\Zorvane\\Comstrand\\4.0]\n"
                                        "\"DriverEntry\"=\"left from an earlier load\"\n",
                                        "test", &error))
        << error;
    Install();
  }
  void TearDown() override { BuildGlobalObjects(); }
  void Units(std::initializer_list<const char*> names) {
    std::string text = "Windows Registry Editor Version 5.00\n\n";
    for (const char* n : names)
      text += std::string("[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\CSTest\\Devices\\CSSerial\\") +
              n + "]\n\n";
    std::string error;
    ASSERT_TRUE(platform::reg::LoadText(text, "units", &error)) << error;
  }
  NTSTATUS Load() {
    std::u16string path(kService, kService + std::string(kService).size());
    return platform::io::LoadDriver(&DriverLoad, u"CSTest", path, &driver_);
  }
  // A load that failed took the global objects with it (the registry
  // helpers' heap among them); this program's own come back first.
  std::string Recorded() {
    BuildGlobalObjects();
    char text[256];
    return ReadGlobalString("DriverEntry", text, sizeof text, "") ? text : "";
  }
  PDRIVER_OBJECT driver_ = nullptr;
};

TEST_F(DriverEntryTest, UnitsBecomeDevicesAndTheStatusTablesFollow) {
  Units({"0", "1", "5", "abc"});
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  EXPECT_EQ(gMade, (std::vector<LONG>{0, 1, 5}));
  EXPECT_EQ(gMarked, (std::vector<LONG>{0, 1, 5}));
  ASSERT_NE(connectionInfoTable, nullptr);
  StatusBlock* b = connectionInfoTable->Current();
  EXPECT_EQ(b->Count(), 3u);
  EXPECT_FALSE(b->IsDefaultRecord(5));
  EXPECT_EQ(Recorded(), "") << "a clean start deletes the earlier record";
  EXPECT_TRUE(platform::io::UnloadDriver(driver_).empty());
  EXPECT_EQ(connectionInfoTable, nullptr);
  EXPECT_EQ(gEntropyLive, 0);
}

TEST_F(DriverEntryTest, AFailedUnitUndoesEverythingAndIsLogged) {
  Units({"0", "1", "2"});
  gFailUnit = 1;
  size_t logged = platform::io::EventLogEntries().size();
  NTSTATUS s = Load();
  EXPECT_EQ(s, STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(gMade, (std::vector<LONG>{0, 1})) << "no unit after the failed one is made";
  EXPECT_EQ(Recorded(), "ZVSerialDeviceConfigCallback could not initialize unit 1");
  auto entries = platform::io::EventLogEntries();
  ASSERT_EQ(entries.size(), logged + 1);
  EXPECT_EQ(entries.back().errorCode, static_cast<NTSTATUS>(0xC0070001));
  EXPECT_EQ(entries.back().uniqueErrorValue, 1u);
  EXPECT_EQ(entries.back().finalStatus, static_cast<NTSTATUS>(0xC0000240));
  ASSERT_EQ(entries.back().strings.size(), 1u);
  EXPECT_EQ(entries.back().strings[0], "CSSerial1");
  EXPECT_EQ(platform::io::LiveDevices(), 0u);
  EXPECT_EQ(gEntropyLive, 0);
}

TEST_F(DriverEntryTest, ResolverFailureIsFatalEntropyFailureIsNot) {
  gScenario.resolverStarts = false;
  EXPECT_EQ(Load(), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(Recorded(), "DriverEntry could not start DNS engine");
  EXPECT_EQ(gEntropyLive, 0);

  gScenario = {};
  gScenario.entropyStarts = false;
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  EXPECT_EQ(Recorded(), "DriverEntry could not start entropy gatherer");
  EXPECT_TRUE(platform::io::UnloadDriver(driver_).empty());
}

TEST_F(DriverEntryTest, NoUnitKeysGiveTheControlDeviceAlone) {
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  EXPECT_TRUE(gMade.empty());
  EXPECT_TRUE(platform::io::UnloadDriver(driver_).empty());
}

}  // namespace
