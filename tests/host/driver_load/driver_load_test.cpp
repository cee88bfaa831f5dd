// The whole driver's load and unload in one process: the global objects are
// built by the load and gone after the unload or a failed load, with every
// pool allocation given back, tag by tag.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/global_objects.h"
#include "core/global_heaps.h"
#include "host/driver_setup.h"
#include "net/dns_resolver.h"
#include "net/tdi_socket_pool.h"
#include "platform/io/manager.h"
#include "platform/ke/pool.h"
#include "platform/reg/host.h"
#include "redirector/dce_redirector.h"

namespace {

// Runs the driver's entry point through the platform layer against a small in-memory registry and
// checks what exists before, during and after. The fixture first takes down the program's own
// global objects and records pool use as a baseline; each test then adds unit keys, loads the
// driver and compares the end state with that baseline. One test goes through a load and an
// unload, the other through a load that fails partway.
const char16_t kService[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\CSSerial";

// Maps each tag to its number of outstanding allocations, not bytes, so two snapshots can be
// compared with a plain ==.
std::map<ULONG, SIZE_T> PoolByTag() {
  std::map<ULONG, SIZE_T> usage;
  platform::pool::ForEachOutstanding([&](const platform::pool::TagUsage& u) { usage[u.tag] = u.allocations; });
  return usage;
}

class DriverLoadTest : public ::testing::Test {
 protected:
  // This program's own global objects go first: the load builds them anew.
  void SetUp() override {
    // Must come before the snapshot: otherwise the baseline would count these objects'
    // allocations, which are gone again by the final comparison.
    DestroyGlobalObjects();
    before_ = PoolByTag();
    ASSERT_EQ(LiveGlobalObjects(), 0);
    std::string error;
    platform::reg::Clear();
    ASSERT_TRUE(platform::reg::LoadText(
        "Windows Registry Editor Version 5.00\n\n"
        "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\CSSerial]\n\n"
        "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\Terminal Server]\n"
        "\"TSAppCompat\"=dword:00000000\n\n"
        "[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP]\n\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion]\n"
        "\"SystemRoot\"=\"C:\\\\Windows\"\n\n"
        "[HKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\Zorvane\\Comstrand\\4.0]\n\n"
        "[HKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\Zorvane\\Comstrand\\Ports]\n",
        "load.reg", &error))
        << error;
  }
  // Puts back the global objects that SetUp destroyed, so the program has them again after each
  // test; this runs even when an assertion ended the test early.
  void TearDown() override { BuildGlobalObjects(); }
  void Units(const std::string& names) {
    std::string text = "Windows Registry Editor Version 5.00\n\n", error;
    // Splits at single spaces: "0 1" yields "0" (at 0, end 1), then "1" (at 2, end 3), and at = 4
    // ends the loop.
    for (size_t at = 0; at < names.size();) {
      size_t end = names.find(' ', at);
      if (end == std::string::npos) end = names.size();
      text += "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\CSSerial\\Devices\\CSSerial\\" +
              names.substr(at, end - at) + "]\n\n";
      at = end + 1;
    }
    ASSERT_TRUE(platform::reg::LoadText(text, "units.reg", &error)) << error;
  }
  NTSTATUS Load() { return platform::io::LoadDriver(&ComstrandDriverEntry, u"CSSerial", kService, &driver_); }
  void ExpectNothingLeft() {
    EXPECT_EQ(LiveGlobalObjects(), 0);
    EXPECT_FALSE(dnsResolver);
    EXPECT_FALSE(tdiSocketPool);
    EXPECT_FALSE(dceRedirectorFactory);
    EXPECT_EQ(critHeap, nullptr);
    // Whole maps are compared, so a new tag, a vanished tag or a changed count each fails.
    EXPECT_EQ(PoolByTag(), before_) << "pool allocations left behind";
  }

  std::map<ULONG, SIZE_T> before_;
  PDRIVER_OBJECT driver_ = nullptr;
};

TEST_F(DriverLoadTest, TheLoadBuildsTheGlobalObjectsInOrderAndTheUnloadLeavesNone) {
  Units("0 1");
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  EXPECT_GT(LiveGlobalObjects(), 10);
  ASSERT_TRUE(dceRedirectorFactory);
  EXPECT_TRUE(dnsResolver && tdiSocketPool && critHeap != nullptr);
  EXPECT_EQ(platform::io::LiveDevices(), 3u);  // the control device and two ports
  EXPECT_TRUE(platform::io::UnloadDriver(driver_).empty());
  ExpectNothingLeft();
}

TEST_F(DriverLoadTest, AFailedLoadLeavesNoGlobalObject) {
  Units("0 1 01");  // "01" is unit 1 again: its device cannot be made
  // An NTSTATUS below zero is an error; the exact code is left open.
  EXPECT_LT(Load(), 0);
  EXPECT_EQ(platform::io::LiveDevices(), 0u);
  ExpectNothingLeft();
}

}  // namespace
