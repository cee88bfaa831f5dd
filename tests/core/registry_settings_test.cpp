// The settings routines against the registry stand-in: defaults, kinds,
// missing keys, the read buffer's bounds, text conversion and the failure
// paths when the "Registry" heap has no memory.
#include "core/registry_settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/registry_value_tables.h"
#include "platform/ke/ob.h"
#include "platform/ke/pool.h"
#include "platform/reg/host.h"
#include "platform/reg/registry.h"

namespace {

const char kParents[] =
    "Windows Registry Editor Version 5.00\n"
    "[HKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\Zorvane\\Comstrand\\Ports]\n";

class RegistrySettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::reg::Clear();
    handles_ = platform::ob::OpenHandleCount();
  }
  void TearDown() override {
    EXPECT_EQ(platform::ob::OpenHandleCount(), handles_);
    platform::pool::InjectFailures(0, 0);
  }
  static void Load(const std::string& text) {
    std::string error;
    ASSERT_TRUE(platform::reg::LoadText(text, "settings.reg", &error)) << error;
  }
  static void LoadWithParents(const std::string& sections) { Load(std::string(kParents) + sections); }
  static bool KeyExists(const std::u16string& path) {
    UNICODE_STRING name{static_cast<USHORT>(path.size() * 2), static_cast<USHORT>(path.size() * 2),
                        const_cast<WCHAR*>(path.data())};
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE h;
    if (!NT_SUCCESS(ZwOpenKey(&h, KEY_READ, &oa))) return false;
    ZwClose(h);
    return true;
  }

 private:
  SIZE_T handles_ = 0;
};

const char kGlobal[] = "[HKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\Zorvane\\Comstrand\\4.0]\n";
const char kCom3[] = "[HKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\Zorvane\\Comstrand\\Ports\\COM3]\n";

TEST_F(RegistrySettingsTest, MissingGlobalKeyGivesDefaultsAndTheFirstWriteCreatesIt) {
  LoadWithParents("");
  ULONG number = 0;
  char text[64];
  EXPECT_FALSE(ReadGlobalDword("PortCloseDelay", &number, 8000));
  EXPECT_EQ(number, 8000u);
  EXPECT_FALSE(ReadGlobalString("ProxyServerIP", text, sizeof text, "none"));
  EXPECT_STREQ(text, "none");
  EXPECT_FALSE(DeleteGlobalValue("DriverEntry"));

  ASSERT_TRUE(WriteGlobalString("DriverEntry", "DriverEntry could not start DNS engine"));
  EXPECT_TRUE(KeyExists(globalKeyPath));
  EXPECT_TRUE(ReadGlobalString("driverentry", text, sizeof text, ""));
  EXPECT_STREQ(text, "DriverEntry could not start DNS engine");
  EXPECT_TRUE(DeleteGlobalValue("DriverEntry"));
  EXPECT_FALSE(DeleteGlobalValue("DriverEntry"));
}

TEST_F(RegistrySettingsTest, WritesFailWithoutTheParentKey) {
  EXPECT_FALSE(WriteGlobalString("DriverEntry", "x"));
  EXPECT_FALSE(WritePortString("COM1", "ServerAddress", "x"));
  EXPECT_FALSE(DeletePortValue("COM1", "ServerAddress"));
  EXPECT_FALSE(KeyExists(globalKeyPath));
}

TEST_F(RegistrySettingsTest, OnlyTheRightKindIsRead) {
  LoadWithParents(std::string(kGlobal) +
                  "\"Number\"=dword:0000002a\n"
                  "\"Text\"=\"abc\"\n"
                  "\"Expand\"=hex(2):61,00,00,00\n"
                  "\"ShortNumber\"=hex(4):01,02\n"
                  "\"LongNumber\"=hex(4):01,02,03,04,05,06,07,08\n"
                  "\"Binary\"=hex:2a,00,00,00\n");
  ULONG number = 0;
  EXPECT_TRUE(ReadGlobalDword("NUMBER", &number, 1));
  EXPECT_EQ(number, 42u);
  for (const char* name : {"Text", "Expand", "ShortNumber", "LongNumber", "Binary", "Missing"}) {
    number = 0;
    EXPECT_FALSE(ReadGlobalDword(name, &number, 7)) << name;
    EXPECT_EQ(number, 7u) << name;
  }
  char text[16];
  EXPECT_TRUE(ReadGlobalString("text", text, sizeof text, "d"));
  EXPECT_STREQ(text, "abc");
  for (const char* name : {"Number", "Expand", "Binary", "Missing"}) {
    EXPECT_FALSE(ReadGlobalString(name, text, sizeof text, "d")) << name;
    EXPECT_STREQ(text, "d") << name;
  }
}

// Size 16 offers 34 bytes of data: 15 characters fit whole, 16 come back cut
// to 15, 17 do not fit and give the default.
TEST_F(RegistrySettingsTest, ReadBufferBounds) {
  LoadWithParents(kGlobal);
  struct Case {
    ULONG size;
    std::string stored;
    bool found;
    std::string expected;
  } cases[] = {
      {16, std::string(15, 'a'), true, std::string(15, 'a')},
      {16, std::string(16, 'b'), true, std::string(15, 'b')},
      {16, std::string(17, 'c'), false, "default"},
      {1, "", true, ""},
      {1, "x", true, ""},
      {1, "xy", false, ""},
      {4, "", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << ", stored " << c.stored.size());
    ASSERT_TRUE(WriteGlobalString("Value", c.stored.c_str()));
    char dest[40];
    std::memset(dest, '#', sizeof dest);
    EXPECT_EQ(ReadGlobalString("Value", dest, c.size, "default"), c.found);
    EXPECT_EQ(std::string(dest), c.expected.substr(0, c.size - 1));
    EXPECT_EQ(dest[c.size], '#') << "wrote past the buffer";
  }
}

TEST_F(RegistrySettingsTest, SizeZeroWritesNothing) {
  LoadWithParents(std::string(kGlobal) + "\"Value\"=\"text\"\n");
  char dest[4] = {'#', '#', '#', '#'};
  EXPECT_FALSE(ReadGlobalString("Value", dest, 0, "default"));
  EXPECT_FALSE(ReadGlobalString("Missing", dest, 0, "default"));
  EXPECT_FALSE(ReadPortString("COM3", "Missing", dest, 0, "default"));
  EXPECT_EQ(std::string(dest, 4), "####");
}

TEST_F(RegistrySettingsTest, DefaultIsCutAndPaddedWithNuls) {
  char dest[8];
  std::memset(dest, '#', sizeof dest);
  EXPECT_FALSE(ReadGlobalString("Missing", dest, sizeof dest, "abcdefghij"));
  EXPECT_STREQ(dest, "abcdefg");
  std::memset(dest, '#', sizeof dest);
  EXPECT_FALSE(ReadGlobalString("Missing", dest, sizeof dest, "ab"));
  EXPECT_EQ(std::string(dest, 8), std::string("ab\0\0\0\0\0\0", 8));
  EXPECT_FALSE(ReadGlobalString("Missing", dest, sizeof dest, nullptr));
  EXPECT_STREQ(dest, "");
}

TEST_F(RegistrySettingsTest, HighBytesSurviveAndAreStoredSignExtended) {
  LoadWithParents(kCom3);
  std::string all;
  for (int b = 1; b <= 0xFF; ++b) all.push_back(static_cast<char>(b));
  ASSERT_TRUE(WritePortString("COM3", "Login", all.c_str()));
  char dest[300];
  ASSERT_TRUE(ReadPortString("com3", "login", dest, sizeof dest, ""));
  EXPECT_EQ(std::string(dest), all);

  // How it is stored: 0x80 as 0xFF80, with the NUL counted in the length.
  ASSERT_TRUE(WritePortString("COM3", "High", "\x80\xff"));
  std::string error;
  std::string saved = platform::reg::SaveText();
  EXPECT_NE(saved.find("\"High\"=\"\xef\xbe\x80\xef\xbf\xbf\"\n"), std::string::npos) << saved;
}

TEST_F(RegistrySettingsTest, PortKeysAndTheGlobalFallbackPattern) {
  LoadWithParents(std::string(kGlobal) + "\"TelnetMode\"=dword:00000001\n" + kCom3 +
                  "\"TelnetMode\"=dword:00000000\n\"ServerAddress\"=\"10.0.0.1[4001]\"\n");
  ULONG mode = 99;
  EXPECT_TRUE(ReadPortDword("COM3", "TelnetMode", &mode, 5));
  EXPECT_EQ(mode, 0u);
  EXPECT_FALSE(ReadPortDword("COM4", "TelnetMode", &mode, 5));
  EXPECT_EQ(mode, 5u);
  EXPECT_TRUE(ReadGlobalDword("TelnetMode", &mode, 5));
  EXPECT_EQ(mode, 1u);
  char text[64];
  EXPECT_TRUE(ReadPortString("COM3", "ServerAddress", text, sizeof text, ""));
  EXPECT_STREQ(text, "10.0.0.1[4001]");
  EXPECT_FALSE(ReadPortString(nullptr, "ServerAddress", text, sizeof text, "none"));
  EXPECT_STREQ(text, "none");
}

TEST_F(RegistrySettingsTest, DeletePortValueCreatesTheMissingPortKey) {
  LoadWithParents("");
  const std::u16string com7 = std::u16string(portsKeyPath) + u"\\COM7";
  EXPECT_FALSE(KeyExists(com7));
  EXPECT_FALSE(DeletePortValue("COM7", "Password"));
  EXPECT_TRUE(KeyExists(com7));
  ASSERT_TRUE(WritePortString("COM7", "Password", "secret"));
  EXPECT_TRUE(DeletePortValue("COM7", "PASSWORD"));
  EXPECT_FALSE(DeletePortValue("COM7", "Password"));
}

// The defaults are still written when a temporary buffer cannot be had.
// Buffers larger than the heap's kept region need a new region from the pool,
// which fails here.
TEST_F(RegistrySettingsTest, NoMemoryForATemporaryBuffer) {
  LoadWithParents(std::string(kGlobal) + "\"Value\"=\"stored\"\n" + kCom3 + "\"Value\"=\"stored\"\n");
  const ULONG tag = PoolTag("Regi");
  std::vector<char> big(0x10000);
  platform::pool::InjectFailures(tag, 1);
  EXPECT_FALSE(ReadGlobalString("Value", big.data(), static_cast<ULONG>(big.size()), "default"));
  EXPECT_STREQ(big.data(), "default");

  // A port name so long that its key path needs a region of its own.
  std::string longPort(0x5000, 'P');
  char dest[16];
  ULONG number = 0;
  platform::pool::InjectFailures(tag, 4);
  EXPECT_FALSE(ReadPortString(longPort.c_str(), "Value", dest, sizeof dest, "default"));
  EXPECT_STREQ(dest, "default");
  EXPECT_FALSE(ReadPortDword(longPort.c_str(), "Value", &number, 3));
  EXPECT_EQ(number, 3u);
  EXPECT_FALSE(WritePortString(longPort.c_str(), "Value", "x"));
  EXPECT_FALSE(DeletePortValue(longPort.c_str(), "Value"));
  platform::pool::InjectFailures(0, 0);

  // Once memory is back the same reads succeed.
  EXPECT_TRUE(ReadGlobalString("Value", big.data(), static_cast<ULONG>(big.size()), "default"));
  EXPECT_STREQ(big.data(), "stored");
  EXPECT_TRUE(ReadPortString("COM3", "Value", dest, sizeof dest, "default"));
}

TEST(RegistryValueTablesTest, TablesEndWithAnEmptyRowAndKeepTheirOrder) {
  auto count = [](const RegistryValueDescriptor* t) {
    SIZE_T n = 0;
    while (t[n].name) ++n;
    EXPECT_EQ(t[n].kind, 0u);
    return n;
  };
  EXPECT_EQ(count(portValueTable), 51u);
  EXPECT_EQ(count(globalValueTable), 48u);
  EXPECT_STREQ(portValueTable[16].name, "PortCloseDelay");
  EXPECT_STREQ(portValueTable[34].name, "LoginPrompts1");
  EXPECT_STREQ(globalValueTable[14].name, "PresetsFileSpec");
  EXPECT_EQ(globalValueTable[14].kind, static_cast<ULONG>(RegistryValueFileSpec));
  EXPECT_STREQ(globalValueTable[47].name, "UsePhoneNumberTranslation");
}

}  // namespace
