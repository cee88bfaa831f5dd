// Status clients: mapped blocks, flags and events, as a tool sees them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/status_clients.h"
#include "net/socket.h"
#include "platform/io/mdl.h"
#include "platform/ke/event_object.h"
#include "platform/ke/ob.h"
#include "platform/reg/host.h"

namespace {

ULONG U32(const void* base, ULONG offset) {
  ULONG v;
  std::memcpy(&v, static_cast<const UCHAR*>(base) + offset, 4);
  return v;
}

struct Name : PortNameSource {
  std::string name;
  explicit Name(std::string n) : name(std::move(n)) {}
  const char* StatusPortName() override { return name.c_str(); }
};

struct Event {
  HANDLE handle = nullptr;
  PVOID object = nullptr;
  Event() {
    EXPECT_EQ(ZwCreateEvent(&handle, EVENT_MODIFY_STATE, nullptr, NotificationEvent, FALSE), STATUS_SUCCESS);
    ObReferenceObjectByHandle(handle, 0, *ExEventObjectType, KernelMode, &object, nullptr);
  }
  ~Event() {
    ObDereferenceObject(object);
    ZwClose(handle);
  }
  bool Signalled() { return KeReadStateEvent(static_cast<PKEVENT>(object)) != 0; }
  void Clear() { KeClearEvent(static_cast<PKEVENT>(object)); }
};

class StatusClients : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fresh tables in place of the global objects' own.
    delete portActivityTable;
    delete connectionInfoTable;
    portActivityTable = new PortActivityTable;
    connectionInfoTable = new ConnectionInfoTable;
    std::vector<UCHAR> map(kStatusPortCount, 0);
    map[0] = map[2] = 1;
    RebuildPortActivityTable(map.data());
    RebuildConnectionInfoTable(map.data());
  }
  void TearDown() override {
    delete portActivityTable;
    delete connectionInfoTable;
    portActivityTable = nullptr;
    connectionInfoTable = nullptr;
    EXPECT_EQ(platform::io::OutstandingUserMappings(), 0u);
  }
};

TEST_F(StatusClients, FailedConnectSetsFlagSixInEveryClientAndSignalsThem) {
  ConnectionInfoClientList list;
  Event e1, e2;
  int file1, file2;
  PVOID block1 = list.AddClient(e1.handle, &file1);
  PVOID block2 = list.AddClient(e2.handle, &file2);
  ASSERT_TRUE(block1 && block2);
  PVOID flags1 = list.FindEventFlags(&file1);
  PVOID flags2 = list.FindEventFlags(&file2);
  ASSERT_TRUE(flags1 && flags2);
  EXPECT_EQ(list.Count(), 2u);

  Name com3("COM3");
  ConnectionInfoWriter writer(connectionInfoTable, &com3, &list);
  SocketAddress addr{23, 0x7F000001};
  writer.SetConnectResult(0x10001, &addr);
  // Read through the mappings the tools hold.
  for (PVOID flags : {flags1, flags2}) {
    EXPECT_EQ(U32(flags, 16392 + 3 * 32), 7u);
    EXPECT_EQ(U32(flags, 16392 + 3 * 32 + 4 + 4 * 6), 1u);
    EXPECT_EQ(U32(flags, 16392 + 3 * 32 + 4 + 4 * 0), 0u);
  }
  EXPECT_TRUE(e1.Signalled());
  EXPECT_TRUE(e2.Signalled());
  ULONG rec = U32(block1, 8 + 4 * 2);
  EXPECT_EQ(U32(block1, rec + 648), 0x10001u) << "the record as the tool's mapping shows it";

  EXPECT_TRUE(list.RemoveByFile(&file1));
  EXPECT_EQ(list.Count(), 1u);
  EXPECT_EQ(list.FindEventFlags(&file1), nullptr);
  EXPECT_TRUE(list.RemoveByFile(&file2));
}

TEST_F(StatusClients, CleanUpRemovesEveryClientOfAFileAndBadEventsRegisterNothing) {
  PortActivityClientList list;
  Event e;
  int file, other;
  ASSERT_NE(list.AddClient(e.handle, &file), nullptr);
  ASSERT_NE(list.AddClient(e.handle, &file), nullptr);
  ASSERT_NE(list.AddClient(e.handle, &other), nullptr);
  EXPECT_EQ(list.AddClient(reinterpret_cast<HANDLE>(0x4444), &file), nullptr);
  EXPECT_EQ(list.Count(), 3u);
  EXPECT_TRUE(list.RemoveByFile(&file));
  EXPECT_EQ(list.Count(), 1u);
  EXPECT_EQ(platform::io::OutstandingUserMappings(), 2u) << "the other client's block and flags stay mapped";

  Name com1("COM1");
  PortActivityWriter w(portActivityTable, &com1, &list);
  w.TxActive(5);
  EXPECT_EQ(U32(list.FindEventFlags(&other), 16392 + 8 + 4), 1u);
  EXPECT_TRUE(list.RemoveByFile(&other));
  EXPECT_FALSE(list.RemoveByFile(&other));
}

TEST_F(StatusClients, ARebuildLeavesAnOpenClientItsReadableBlock) {
  ConnectionInfoClientList list;
  Event e;
  int file;
  PVOID block = list.AddClient(e.handle, &file);
  ASSERT_NE(block, nullptr);
  std::vector<UCHAR> map(kStatusPortCount, 0);
  map[5] = 1;
  ASSERT_TRUE(RebuildConnectionInfoTable(map.data()));
  EXPECT_EQ(U32(block, 0), 2u);
  EXPECT_EQ(U32(block, 4), 2u) << "still the old block with its two ports";
  list.RemoveByFile(&file);
}

TEST_F(StatusClients, TerminalServicesClientsHearOnlyCodeZero) {
  std::string error;
  ASSERT_TRUE(platform::reg::LoadText(
      "Windows Registry Editor Version 5.00\n\n"
      "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\Terminal Server]\n"
      "\"TSAppCompat\"=dword:00000001\n",
      "test", &error))
      << error;
  ConnectionInfoClientList list;
  Event e;
  int file;
  ASSERT_NE(list.AddClient(e.handle, &file), nullptr);
  Name com1("COM1");
  ConnectionInfoWriter w(connectionInfoTable, &com1, &list);
  SocketAddress addr{};
  w.SetConnectResult(5, &addr);
  EXPECT_FALSE(e.Signalled());
  EXPECT_EQ(U32(list.FindEventFlags(&file), 16392 + 32 + 4 + 24), 0u);
  w.SetState(3);
  EXPECT_TRUE(e.Signalled());
  list.RemoveByFile(&file);
  platform::reg::Clear();
}

}  // namespace
