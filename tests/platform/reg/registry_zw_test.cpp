// The Zw registry routines: paths, dispositions, values, buffer-size rules,
// enumeration order, access rights, deleted keys and change counting.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <thread>

#include "platform/ke/ke.h"
#include "tests/platform/reg/reg_test_util.h"

using namespace regtest;

namespace {

const std::u16string kSoftware = u"\\Registry\\Machine\\Software";

TEST_F(RegistryTest, CreateOpensExistingKeyWhateverItsCaseAndCreatesOnlyTheLastComponent) {
  Key sw, again, deep, opened;
  ULONG disposition = 0;
  ASSERT_EQ(Create(sw, kSoftware, &disposition), STATUS_SUCCESS);
  EXPECT_EQ(disposition, static_cast<ULONG>(REG_CREATED_NEW_KEY));
  ASSERT_EQ(Create(again, u"\\REGISTRY\\machine\\SOFTWARE", &disposition), STATUS_SUCCESS);
  EXPECT_EQ(disposition, static_cast<ULONG>(REG_OPENED_EXISTING_KEY));

  // One key behind both handles.
  ASSERT_EQ(Set(sw.get(), u"Name", REG_SZ, Sz(u"x")), STATUS_SUCCESS);
  EXPECT_EQ(Get(again.get(), u"NAME").data, Sz(u"x"));

  // A missing parent is not created.
  EXPECT_EQ(Create(deep, kSoftware + u"\\A\\B"), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(Open(opened, kSoftware + u"\\A"), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(Open(opened, u"\\Registry\\Machine\\Software"), STATUS_SUCCESS);
}

TEST_F(RegistryTest, RelativeOpensAndBadPaths) {
  Key sw, child, relative;
  ASSERT_EQ(Create(sw, kSoftware), STATUS_SUCCESS);
  ULONG disposition = 0;
  ASSERT_EQ(Create(child, u"Vendor", &disposition, sw.get()), STATUS_SUCCESS);
  EXPECT_EQ(disposition, static_cast<ULONG>(REG_CREATED_NEW_KEY));
  ASSERT_EQ(Set(child.get(), u"v", REG_DWORD, Dword(7)), STATUS_SUCCESS);
  ASSERT_EQ(Open(relative, u"vendor", KEY_READ, sw.get()), STATUS_SUCCESS);
  EXPECT_EQ(Get(relative.get(), u"v").data, Dword(7));
  // An empty relative name opens the root key itself.
  ASSERT_EQ(Open(relative, u"", KEY_READ, child.get()), STATUS_SUCCESS);
  EXPECT_EQ(Get(relative.get(), u"v").data, Dword(7));

  struct Case {
    std::u16string path;
    HANDLE root;
    NTSTATUS status;
  } cases[] = {
      {u"\\Vendor", sw.get(), STATUS_OBJECT_PATH_SYNTAX_BAD},
      {u"Registry\\Machine", nullptr, STATUS_OBJECT_PATH_SYNTAX_BAD},
      {u"", nullptr, STATUS_OBJECT_PATH_SYNTAX_BAD},
      {u"\\Registry\\\\Machine", nullptr, STATUS_OBJECT_NAME_INVALID},
      {u"\\Registry\\Machine\\", nullptr, STATUS_OBJECT_NAME_INVALID},
      {u"\\Device\\Serial0", nullptr, STATUS_OBJECT_NAME_NOT_FOUND},
      {u"Vendor", reinterpret_cast<HANDLE>(0x7777), STATUS_INVALID_HANDLE},
  };
  for (const auto& c : cases) {
    Key k;
    EXPECT_EQ(Open(k, c.path, KEY_READ, c.root), c.status) << std::string(c.path.begin(), c.path.end());
    EXPECT_EQ(Create(k, c.path, nullptr, c.root), c.status) << std::string(c.path.begin(), c.path.end());
  }
  // Keys cannot be added beside Machine.
  Key k;
  EXPECT_EQ(Create(k, u"\\Registry\\Other"), STATUS_ACCESS_DENIED);
}

TEST_F(RegistryTest, ValuesKeepTheirKindAndBytesAndAreFoundWithoutRegardToCase) {
  Key key;
  ASSERT_EQ(Create(key, kSoftware), STATUS_SUCCESS);
  const std::vector<UCHAR> multi = {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0};
  struct Case {
    std::u16string name;
    ULONG type;
    std::vector<UCHAR> data;
  } cases[] = {
      {u"Text", REG_SZ, Sz(u"hello")},         {u"Expand", REG_EXPAND_SZ, Sz(u"%SystemRoot%")},
      {u"Multi", REG_MULTI_SZ, multi},         {u"Number", REG_DWORD, Dword(0xDEADBEEF)},
      {u"Bytes", REG_BINARY, {0, 0x80, 0xFF}}, {u"Nothing", REG_NONE, {}},
      {u"", REG_SZ, Sz(u"default")},           {u"@", REG_SZ, Sz(u"at sign")},
  };
  for (const auto& c : cases) ASSERT_EQ(Set(key.get(), c.name, c.type, c.data), STATUS_SUCCESS);
  for (const auto& c : cases) {
    std::u16string upper;
    for (WCHAR ch : c.name) upper.push_back(RtlUpcaseUnicodeChar(ch));
    Read r = Get(key.get(), upper);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.type, c.type);
    EXPECT_EQ(r.data, c.data);
  }
  // A null name is the default value too.
  ULONG need = 0;
  EXPECT_EQ(ZwQueryValueKey(key.get(), nullptr, KeyValuePartialInformation, nullptr, 0, &need),
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(need, offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) + Sz(u"default").size());

  EXPECT_EQ(Get(key.get(), u"Missing").status, STATUS_OBJECT_NAME_NOT_FOUND);
  UNICODE_STRING n = Us(u"TEXT");
  EXPECT_EQ(ZwDeleteValueKey(key.get(), &n), STATUS_SUCCESS);
  EXPECT_EQ(ZwDeleteValueKey(key.get(), &n), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(Get(key.get(), u"Text").status, STATUS_OBJECT_NAME_NOT_FOUND);
}

// The three value records against buffers of every interesting size.
TEST_F(RegistryTest, QueryValueBufferSizes) {
  Key key;
  ASSERT_EQ(Create(key, kSoftware), STATUS_SUCCESS);
  const std::u16string name = u"Port";  // 8 bytes
  const std::vector<UCHAR> data = {1, 2, 3, 4, 5};
  ASSERT_EQ(Set(key.get(), name, REG_BINARY, data), STATUS_SUCCESS);

  struct Layout {
    KEY_VALUE_INFORMATION_CLASS cls;
    ULONG fixed;
    ULONG total;
  } layouts[] = {
      {KeyValueBasicInformation, 12, 12 + 8},
      {KeyValueFullInformation, 20, 28 + 5},  // data at 20 + 8, already 4-aligned
      {KeyValuePartialInformation, 12, 12 + 5},
  };
  for (const auto& l : layouts) {
    for (ULONG length : {0u, l.fixed - 1, l.fixed, l.fixed + 3, l.total - 1, l.total, l.total + 10}) {
      SCOPED_TRACE(testing::Message() << "class " << l.cls << " length " << length);
      std::vector<UCHAR> buf(l.total + 16, 0xCC);
      ULONG result = 0;
      UNICODE_STRING n = Us(name);
      NTSTATUS status = ZwQueryValueKey(key.get(), &n, l.cls, buf.data(), length, &result);
      EXPECT_EQ(result, l.total);
      if (length < l.fixed) {
        EXPECT_EQ(status, STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(buf[0], 0xCC);
        continue;
      }
      EXPECT_EQ(status, length < l.total ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS);
      ULONG type;
      std::memcpy(&type, buf.data() + 4, 4);
      EXPECT_EQ(type, REG_BINARY);
      EXPECT_EQ(buf[length], 0xCC) << "wrote past the buffer";
      if (l.cls == KeyValueFullInformation) {
        ULONG offset, dataLength, nameLength;
        std::memcpy(&offset, buf.data() + 8, 4);
        std::memcpy(&dataLength, buf.data() + 12, 4);
        std::memcpy(&nameLength, buf.data() + 16, 4);
        EXPECT_EQ(offset, 28u);
        EXPECT_EQ(dataLength, 5u);
        EXPECT_EQ(nameLength, 8u);
        if (status == STATUS_SUCCESS) {
          EXPECT_EQ(std::memcmp(buf.data() + 20, name.data(), 8), 0);
          EXPECT_EQ(std::memcmp(buf.data() + 28, data.data(), 5), 0);
        } else {
          EXPECT_EQ(buf[28], 0xCC) << "data is copied only whole";
        }
      }
      if (l.cls == KeyValuePartialInformation && status == STATUS_SUCCESS) {
        EXPECT_EQ(std::memcmp(buf.data() + 12, data.data(), 5), 0);
      }
      if (l.cls == KeyValuePartialInformation && status == STATUS_BUFFER_OVERFLOW) {
        EXPECT_EQ(buf[12], 0xCC);
      }
    }
  }
  ULONG result;
  UNICODE_STRING n = Us(name);
  UCHAR buf[64];
  EXPECT_EQ(ZwQueryValueKey(key.get(), &n, static_cast<KEY_VALUE_INFORMATION_CLASS>(9), buf, sizeof buf, &result),
            STATUS_INVALID_PARAMETER);
}

TEST_F(RegistryTest, EnumerationOrderAndRecords) {
  Key parent;
  ASSERT_EQ(Create(parent, kSoftware), STATUS_SUCCESS);
  for (const char16_t* name : {u"b", u"C", u"a10", u"A2"}) {
    Key k;
    ASSERT_EQ(Create(k, name, nullptr, parent.get()), STATUS_SUCCESS);
  }
  std::vector<std::u16string> names;
  for (ULONG i = 0;; ++i) {
    UCHAR buf[256];
    ULONG result;
    NTSTATUS status = ZwEnumerateKey(parent.get(), i, KeyBasicInformation, buf, sizeof buf, &result);
    if (status == STATUS_NO_MORE_ENTRIES) break;
    ASSERT_EQ(status, STATUS_SUCCESS);
    auto* info = reinterpret_cast<KEY_BASIC_INFORMATION*>(buf);
    EXPECT_GT(info->LastWriteTime.QuadPart, 0);
    names.emplace_back(info->Name, info->NameLength / 2);
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u"a10", u"A2", u"b", u"C"}));

  // Node records, and a buffer that holds the fixed part and half the name.
  UCHAR buf[64];
  ULONG result;
  ASSERT_EQ(ZwEnumerateKey(parent.get(), 0, KeyNodeInformation, buf, sizeof buf, &result), STATUS_SUCCESS);
  auto* node = reinterpret_cast<KEY_NODE_INFORMATION*>(buf);
  EXPECT_EQ(result, offsetof(KEY_NODE_INFORMATION, Name) + 6);
  EXPECT_EQ(node->ClassOffset, 0xFFFFFFFFu);
  EXPECT_EQ(node->ClassLength, 0u);
  EXPECT_EQ(std::u16string(node->Name, node->NameLength / 2), u"a10");
  std::memset(buf, 0xCC, sizeof buf);
  ULONG fixed = offsetof(KEY_BASIC_INFORMATION, Name);
  EXPECT_EQ(ZwEnumerateKey(parent.get(), 0, KeyBasicInformation, buf, fixed + 2, &result), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(result, fixed + 6);
  EXPECT_EQ(reinterpret_cast<KEY_BASIC_INFORMATION*>(buf)->Name[0], u'a');
  EXPECT_EQ(buf[fixed + 2], 0xCC);
  EXPECT_EQ(ZwEnumerateKey(parent.get(), 0, KeyBasicInformation, buf, fixed - 1, &result), STATUS_BUFFER_TOO_SMALL);

  // Values come in the order first set; replacing one keeps its place.
  ASSERT_EQ(Set(parent.get(), u"z", REG_DWORD, Dword(1)), STATUS_SUCCESS);
  ASSERT_EQ(Set(parent.get(), u"y", REG_DWORD, Dword(2)), STATUS_SUCCESS);
  ASSERT_EQ(Set(parent.get(), u"Z", REG_SZ, Sz(u"3")), STATUS_SUCCESS);
  std::vector<std::u16string> values;
  for (ULONG i = 0;; ++i) {
    NTSTATUS status = ZwEnumerateValueKey(parent.get(), i, KeyValueFullInformation, buf, sizeof buf, &result);
    if (status == STATUS_NO_MORE_ENTRIES) break;
    ASSERT_EQ(status, STATUS_SUCCESS);
    auto* info = reinterpret_cast<KEY_VALUE_FULL_INFORMATION*>(buf);
    values.emplace_back(info->Name, info->NameLength / 2);
    if (i == 0) {
      EXPECT_EQ(info->Type, REG_SZ);
      EXPECT_EQ(std::memcmp(buf + info->DataOffset, Sz(u"3").data(), info->DataLength), 0);
    }
  }
  EXPECT_EQ(values, (std::vector<std::u16string>{u"z", u"y"}));
}

TEST_F(RegistryTest, HandlesOnlyDoWhatTheirAccessAllows) {
  Key writer, reader;
  ASSERT_EQ(Create(writer, kSoftware, nullptr, nullptr, KEY_READ | KEY_SET_VALUE), STATUS_SUCCESS);
  ASSERT_EQ(Open(reader, kSoftware, KEY_READ), STATUS_SUCCESS);
  EXPECT_EQ(Set(writer.get(), u"v", REG_DWORD, Dword(1)), STATUS_SUCCESS);
  EXPECT_EQ(Set(reader.get(), u"v", REG_DWORD, Dword(2)), STATUS_ACCESS_DENIED);
  UNICODE_STRING n = Us(u"v");
  EXPECT_EQ(ZwDeleteValueKey(reader.get(), &n), STATUS_ACCESS_DENIED);
  EXPECT_EQ(ZwDeleteKey(writer.get()), STATUS_ACCESS_DENIED);
  EXPECT_EQ(Get(reader.get(), u"v").data, Dword(1));
  Key generic;
  ASSERT_EQ(Open(generic, kSoftware, 0x80000000 /* GENERIC_READ */), STATUS_SUCCESS);
  EXPECT_EQ(Get(generic.get(), u"v").data, Dword(1));
  EXPECT_EQ(Set(generic.get(), u"v", REG_DWORD, Dword(3)), STATUS_ACCESS_DENIED);
}

TEST_F(RegistryTest, DeletedKeyAnswersKeyDeletedThroughItsOpenHandles) {
  Key parent, child, other;
  ASSERT_EQ(Create(parent, kSoftware), STATUS_SUCCESS);
  ASSERT_EQ(Create(child, u"Unit0", nullptr, parent.get()), STATUS_SUCCESS);
  ASSERT_EQ(Set(child.get(), u"NTName", REG_SZ, Sz(u"CSSerial0")), STATUS_SUCCESS);
  EXPECT_EQ(ZwDeleteKey(parent.get()), STATUS_CANNOT_DELETE);
  ASSERT_EQ(Open(other, kSoftware + u"\\unit0", KEY_READ), STATUS_SUCCESS);
  ASSERT_EQ(ZwDeleteKey(child.get()), STATUS_SUCCESS);
  EXPECT_EQ(ZwDeleteKey(child.get()), STATUS_KEY_DELETED);
  EXPECT_EQ(Get(other.get(), u"NTName").status, STATUS_KEY_DELETED);
  EXPECT_EQ(Set(child.get(), u"x", REG_DWORD, Dword(1)), STATUS_KEY_DELETED);
  Key sub;
  EXPECT_EQ(Create(sub, u"below", nullptr, child.get()), STATUS_KEY_DELETED);
  EXPECT_EQ(Open(sub, kSoftware + u"\\Unit0"), STATUS_OBJECT_NAME_NOT_FOUND);
  UCHAR buf[64];
  ULONG result;
  EXPECT_EQ(ZwEnumerateKey(parent.get(), 0, KeyBasicInformation, buf, sizeof buf, &result), STATUS_NO_MORE_ENTRIES);
  // A key of the same name made afterwards is a new, empty key.
  ASSERT_EQ(Create(sub, kSoftware + u"\\Unit0"), STATUS_SUCCESS);
  EXPECT_EQ(Get(sub.get(), u"NTName").status, STATUS_OBJECT_NAME_NOT_FOUND);
  Key machine;
  ASSERT_EQ(Open(machine, u"\\Registry\\Machine"), STATUS_SUCCESS);
  EXPECT_EQ(ZwDeleteKey(machine.get()), STATUS_ACCESS_DENIED);
}

TEST_F(RegistryTest, VolatileKeysTakeOnlyVolatileChildrenAndAreNotSaved) {
  Key sw, vol, child;
  ASSERT_EQ(Create(sw, kSoftware), STATUS_SUCCESS);
  ASSERT_EQ(Create(vol, u"Run", nullptr, sw.get(), KEY_ALL_ACCESS, REG_OPTION_VOLATILE), STATUS_SUCCESS);
  EXPECT_EQ(Create(child, u"x", nullptr, vol.get()), STATUS_CHILD_MUST_BE_VOLATILE);
  ASSERT_EQ(Create(child, u"x", nullptr, vol.get(), KEY_ALL_ACCESS, REG_OPTION_VOLATILE), STATUS_SUCCESS);
  EXPECT_EQ(platform::reg::SaveText(), "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software]\n\n");
}

TEST_F(RegistryTest, ChangesAreCountedAndReported) {
  std::atomic<ULONGLONG> last{0};
  platform::reg::SetChangeCallback([&](ULONGLONG count) { last = count; });
  ULONGLONG start = platform::reg::ChangeCount();
  Key k, again;
  ASSERT_EQ(Create(k, kSoftware), STATUS_SUCCESS);                     // +1
  ASSERT_EQ(Create(again, kSoftware), STATUS_SUCCESS);                 // opened: +0
  ASSERT_EQ(Set(k.get(), u"v", REG_DWORD, Dword(1)), STATUS_SUCCESS);  // +1
  EXPECT_EQ(Get(k.get(), u"v").status, STATUS_SUCCESS);                // +0
  UNICODE_STRING n = Us(u"v");
  ASSERT_EQ(ZwDeleteValueKey(k.get(), &n), STATUS_SUCCESS);  // +1
  EXPECT_EQ(ZwDeleteValueKey(k.get(), &n), STATUS_OBJECT_NAME_NOT_FOUND);
  ASSERT_EQ(ZwDeleteKey(k.get()), STATUS_SUCCESS);  // +1
  EXPECT_EQ(platform::reg::ChangeCount(), start + 4);
  EXPECT_EQ(last.load(), start + 4);
  std::string error;
  ASSERT_TRUE(platform::reg::LoadText("Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"1\"\n",
                                      "t.reg", &error))
      << error;
  EXPECT_EQ(platform::reg::ChangeCount(), start + 4);
  platform::reg::SetChangeCallback(nullptr);
}

TEST_F(RegistryTest, ConcurrentWritersToOneKey) {
  Key sw;
  ASSERT_EQ(Create(sw, kSoftware), STATUS_SUCCESS);
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      Key key;
      std::u16string sub = kSoftware + u"\\Shared";
      for (int i = 0; i < kEach; ++i) {
        ASSERT_EQ(Create(key, sub), STATUS_SUCCESS);
        const char16_t chars[] = {u'v', static_cast<char16_t>(u'a' + t), static_cast<char16_t>(0x100 + i), 0};
        std::u16string name(chars);
        ASSERT_EQ(Set(key.get(), name, REG_DWORD, Dword(static_cast<ULONG>(i))), STATUS_SUCCESS);
        ASSERT_EQ(Get(key.get(), name).data, Dword(static_cast<ULONG>(i)));
      }
    });
  }
  for (auto& th : threads) th.join();
  Key shared;
  ASSERT_EQ(Open(shared, kSoftware + u"\\Shared", KEY_READ), STATUS_SUCCESS);
  UCHAR buf[64];
  ULONG result;
  EXPECT_EQ(ZwEnumerateValueKey(shared.get(), kThreads * kEach - 1, KeyValueBasicInformation, buf, sizeof buf, &result),
            STATUS_SUCCESS);
  EXPECT_EQ(ZwEnumerateValueKey(shared.get(), kThreads * kEach, KeyValueBasicInformation, buf, sizeof buf, &result),
            STATUS_NO_MORE_ENTRIES);
}

TEST(RegistryDeathTest, CallsAtRaisedIrqlStopTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        regtest::Key k;
        Open(k, u"\\Registry\\Machine");
      },
      "ZwOpenKey called at IRQL 2");
}

}  // namespace
