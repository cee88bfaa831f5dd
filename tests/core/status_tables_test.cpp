// Status blocks read as bytes, as user-mode tools read them.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/status_tables.h"
#include "net/socket.h"
#include "platform/ke/pool.h"

namespace {

ULONG U32(const UCHAR* block, ULONG offset) {
  ULONG v;
  std::memcpy(&v, block + offset, 4);
  return v;
}

std::vector<UCHAR> PortMap(std::initializer_list<int> comNumbers) {
  std::vector<UCHAR> map(kStatusPortCount, 0);
  for (int n : comNumbers) map[n - 1] = 1;
  return map;
}

struct Name : PortNameSource {
  std::string name;
  ULONG lineState = 0;
  explicit Name(std::string n) : name(std::move(n)) {}
  const char* StatusPortName() override { return name.c_str(); }
  ULONG StatusLineState() override { return lineState; }
};

struct Events : ConnectionInfoEventSink, PortActivityEventSink {
  std::vector<std::pair<LONG, ULONG>> seen;
  void NotifyAll(ConnectionInfoWriter*, LONG port, ULONG code) override { seen.emplace_back(port, code); }
  void NotifyAll(PortActivityWriter*, LONG port) override { seen.emplace_back(port, 0); }
};

TEST(StatusBlock, LayoutOfThreePortsAndTheEmptyBlock) {
  auto map = PortMap({1, 2, 6});
  for (auto [kind, s, size] : {std::tuple{StatusKind::PortActivity, 16u, 16472u},
                               std::tuple{StatusKind::ConnectionInfo, 696u, 19872u}}) {
    StatusBlock* b = StatusBlock::Build(kind, map.data(), nullptr);
    ASSERT_NE(b, nullptr);
    const UCHAR* d = b->Data();
    EXPECT_EQ(b->Size(), size);
    EXPECT_EQ(U32(d, 0), 2u);
    EXPECT_EQ(U32(d, 4), 3u);
    EXPECT_EQ(U32(d, 8 + 4 * 0), 16392 + s);
    EXPECT_EQ(U32(d, 8 + 4 * 1), 16392 + 2 * s);
    EXPECT_EQ(U32(d, 8 + 4 * 5), 16392 + 3 * s);
    EXPECT_EQ(U32(d, 8 + 4 * 2), 16392u);
    EXPECT_EQ(U32(d, 8 + 4 * 4095), 16392u);
    if (kind == StatusKind::ConnectionInfo) {
      EXPECT_EQ(U32(d, 16392 + 4), 4u) << "default record's code";
      EXPECT_EQ(U32(d, 16392 + s + 4), 4u);
    }
    b->Release();
  }
  std::vector<UCHAR> none(kStatusPortCount, 0);
  StatusBlock* empty = StatusBlock::Build(StatusKind::ConnectionInfo, none.data(), nullptr);
  EXPECT_EQ(empty->Size(), 17088u);
  EXPECT_EQ(U32(empty->Data(), 4), 0u);
  empty->Release();
  EXPECT_EQ(PortActivityFlagBlockSize(), 49176u);
  EXPECT_EQ(ConnectionInfoFlagBlockSize(), 147528u);
}

TEST(StatusBlock, FlagsAtTheirFixedPlaces) {
  StatusBlock* f = NewConnectionInfoFlagBlock();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Size(), ConnectionInfoFlagBlockSize());
  EXPECT_EQ(U32(f->Data(), 16392 + 3 * 32), 7u);
  EXPECT_TRUE(f->SetEventFlag(2, 6));
  EXPECT_EQ(U32(f->Data(), 16392 + 3 * 32 + 4 + 4 * 6), 1u);
  // A client scribbling on the offsets changes nothing the driver writes.
  std::memset(f->Data() + 8, 0xFF, 64);
  EXPECT_TRUE(f->SetEventFlag(0, 1));
  EXPECT_EQ(U32(f->Data(), 16392 + 32 + 8), 1u);
  EXPECT_FALSE(f->SetEventFlag(4096, 0));
  EXPECT_FALSE(f->SetEventFlag(0, 7));
  f->Release();
}

TEST(StatusBlock, PortIndexFromName) {
  EXPECT_EQ(PortIndexFromName("COM12"), 11);
  EXPECT_EQ(PortIndexFromName("COM1"), 0);
  EXPECT_EQ(PortIndexFromName("COM"), -1);
  EXPECT_EQ(PortIndexFromName(""), -1);
}

class Tables : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fresh tables in place of the global objects' own.
    delete portActivityTable;
    delete connectionInfoTable;
    portActivityTable = new PortActivityTable;
    connectionInfoTable = new ConnectionInfoTable;
  }
  void TearDown() override {
    delete portActivityTable;
    delete connectionInfoTable;
    portActivityTable = nullptr;
    connectionInfoTable = nullptr;
  }
};

TEST_F(Tables, WritersFillTheirRecordsAndRecordsSurviveARebuild) {
  auto map = PortMap({1, 2, 6});
  ASSERT_TRUE(RebuildConnectionInfoTable(map.data()));
  ASSERT_TRUE(RebuildPortActivityTable(map.data()));
  Name com2("COM2"), com6("COM6");
  com6.lineState = 0x30;
  Events events;
  ConnectionInfo* info = nullptr;
  PortActivity* activity = nullptr;
  auto* binding = new PortStatusBinding(&com2, &info, &com6, &activity, &events, &events);
  ASSERT_NE(info, nullptr);
  ASSERT_NE(activity, nullptr);
  SocketAddress addr{2217, 0x7F000001};
  info->SetConnectResult(0, &addr);
  info->SetClosed(9, "Server closed the connection");
  activity->Opened();
  activity->TxActive(10);

  auto check = [&] {
    const UCHAR* ci = connectionInfoTable->Current()->Data();
    ULONG rec = U32(ci, 8 + 4 * 1);
    EXPECT_EQ(U32(ci, rec + 644), 1u);
    EXPECT_EQ(U32(ci, rec + 656), 0x7F000001u);
    EXPECT_EQ(U32(ci, rec + 4), 9u);
    EXPECT_STREQ(reinterpret_cast<const char*>(ci + rec + 40), "Server closed the connection");
    const UCHAR* pa = portActivityTable->Current()->Data();
    ULONG prec = U32(pa, 8 + 4 * 5);
    EXPECT_EQ(U32(pa, prec + 0), 1u);
    EXPECT_EQ(U32(pa, prec + 4), 0x30u);
    EXPECT_EQ(U32(pa, prec + 12), 1u);
  };
  check();
  auto more = PortMap({1, 2, 3, 6});
  ASSERT_TRUE(RebuildConnectionInfoTable(more.data()));
  ASSERT_TRUE(RebuildPortActivityTable(more.data()));
  check();
  const UCHAR* ci = connectionInfoTable->Current()->Data();
  EXPECT_EQ(U32(ci, U32(ci, 8 + 4 * 2) + 4), 4u) << "COM3 starts initial";
  // The writers follow the new block.
  info->SetState(5);
  EXPECT_EQ(U32(ci, U32(ci, 8 + 4 * 1)), 5u);
  delete binding;
  EXPECT_EQ(info, nullptr);
  EXPECT_EQ(activity, nullptr);
}

TEST_F(Tables, EventCodesOfTheConnectionOperations) {
  auto map = PortMap({3});
  RebuildConnectionInfoTable(map.data());
  Name com3("COM3");
  Events events;
  ConnectionInfoWriter w(connectionInfoTable, &com3, &events);
  SocketAddress addr{23, 0x0A000001};
  w.SetConnectResult(0, &addr);
  w.SetConnectResult(0x10001, &addr);
  w.SetClosed(1, nullptr);
  w.SetTexts("a", "b");
  w.Begin("  \tname");
  w.SetNote("n");
  w.SetDetails(0x1FF, "s", 7, "l");
  std::vector<std::pair<LONG, ULONG>> want{{2, 0}, {2, 6}, {2, 1}, {2, 2}, {2, 3}, {2, 4}, {2, 5}};
  EXPECT_EQ(events.seen, want);
  const UCHAR* d = connectionInfoTable->Current()->Data();
  ULONG rec = U32(d, 8 + 4 * 2);
  EXPECT_STREQ(reinterpret_cast<const char*>(d + rec + 296), "name");
  EXPECT_EQ(U32(d, rec + 0), 1u);
  EXPECT_EQ(U32(d, rec + 32), 0xFFu);
}

// A stream calls RX active and TX active for every chunk: only a change of
// the record raises the event. A rebuild that gives the port a record again
// makes the next operation write it, whatever the writer wrote before.
TEST_F(Tables, OnlyAnActivityOperationThatChangesTheRecordRaisesItsEvent) {
  auto without = PortMap({1});
  ASSERT_TRUE(RebuildPortActivityTable(without.data()));
  Name com2("COM2");
  Events events;
  PortActivityWriter w(portActivityTable, &com2, &events);
  w.RxActive(1);  // no record yet: written nowhere
  auto with = PortMap({1, 2});
  ASSERT_TRUE(RebuildPortActivityTable(with.data()));
  auto record = [&](ULONG field) {
    const UCHAR* d = portActivityTable->Current()->Data();
    return U32(d, U32(d, 8 + 4 * 1) + field);
  };
  EXPECT_EQ(record(activity::kRxActive), 0u);

  struct Step {
    const char* what;
    std::function<void()> op;
    bool raises;
  };
  const Step steps[] = {
      {"RX active on the new record", [&] { w.RxActive(10); }, true},
      {"RX active again", [&] { w.RxActive(10); }, false},
      {"TX active", [&] { w.TxActive(3); }, true},
      {"TX active again", [&] { w.TxActive(3); }, false},
      {"line state", [&] { w.SetLineState(0x30); }, true},
      {"the same line state", [&] { w.SetLineState(0x30); }, false},
      {"RX idle", [&] { w.RxIdle(); }, true},
      {"RX idle again", [&] { w.RxIdle(); }, false},
      {"open", [&] { w.Opened(); }, true},
      {"open again", [&] { w.Opened(); }, true},
      {"TX idle after the open", [&] { w.TxIdle(); }, false},
      {"TX active", [&] { w.TxActive(3); }, true},
      {"close", [&] { w.Closed(); }, true},
      {"TX idle after the close", [&] { w.TxIdle(); }, false},
  };
  for (const Step& step : steps) {
    events.seen.clear();
    step.op();
    EXPECT_EQ(events.seen.size(), step.raises ? 1u : 0u) << step.what;
  }
  EXPECT_EQ(record(activity::kOpen), 0u);
  EXPECT_EQ(record(activity::kLineState), 0u) << "the open took the UART's line state";
  EXPECT_EQ(record(activity::kTxActive), 0u);

  // The record survives a rebuild; the writer writes it again all the same.
  w.RxActive(1);
  ASSERT_TRUE(RebuildPortActivityTable(PortMap({1, 2, 3}).data()));
  events.seen.clear();
  w.RxActive(1);
  EXPECT_EQ(events.seen.size(), 1u);
  EXPECT_EQ(record(activity::kRxActive), 1u);
}

TEST_F(Tables, APortWithoutARecordWritesNowhereAndAFailedRebuildIsReported) {
  auto map = PortMap({1});
  RebuildConnectionInfoTable(map.data());
  Name com5("COM5");
  ConnectionInfoWriter w(connectionInfoTable, &com5, nullptr);
  w.SetState(8);
  w.SetClosed(3, "x");
  const UCHAR* d = connectionInfoTable->Current()->Data();
  EXPECT_EQ(U32(d, 16392 + 0), 0u) << "the default record that every absent port shows stays initial";
  EXPECT_EQ(U32(d, 16392 + 4), 4u);

  StatusBlock* before = connectionInfoTable->Current();
  platform::pool::InjectFailures(PoolTag("DCEM"), 1);
  auto more = PortMap({1, 5});
  EXPECT_FALSE(RebuildConnectionInfoTable(more.data()));
  platform::pool::InjectFailures(0, 0);
  EXPECT_EQ(connectionInfoTable->Current(), before);
}

}  // namespace
