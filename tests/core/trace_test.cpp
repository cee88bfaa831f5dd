// Trace buffers read back as bytes, as user-mode tools read them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/debug_trace.h"
#include "platform/ke/pool.h"

namespace {

ULONG U32(const UCHAR* p, ULONG offset) {
  ULONG v;
  std::memcpy(&v, p + offset, 4);
  return v;
}

const USHORT kTime[8] = {2026, 12, 3, 16, 13, 5, 9, 250};

struct Record {
  ULONG offset, kind, length;
  std::string name, data;
};

// Walks the record area as a reader does.
std::vector<Record> Read(const TraceBuffer& b) {
  std::vector<Record> out;
  const UCHAR* area = b.Data() + trace::kHeaderSize;
  ULONG at = 0;
  while (at + 32 <= b.Capacity()) {
    ULONG kind = U32(area, at);
    if (kind == TRACE_MARKER) break;
    Record r{at, kind, U32(area, at + 28), std::string(reinterpret_cast<const char*>(area + at + 20), 8), {}};
    r.name = r.name.c_str();
    r.data.assign(reinterpret_cast<const char*>(area + at + 32), r.length);
    out.push_back(r);
    at += TraceBuffer::RecordSize(at, r.length);
  }
  return out;
}

TEST(TraceBuffer, HeaderAtCreation) {
  TraceBuffer* b = TraceBuffer::Create(1000);
  ASSERT_NE(b, nullptr);
  const UCHAR* d = b->Data();
  EXPECT_EQ(b->Size(), 1000u + 4148u);
  EXPECT_EQ(U32(d, 0), 1u);
  EXPECT_EQ(U32(d, 4), 0u);
  EXPECT_EQ(U32(d, 8), 0u);
  EXPECT_EQ(U32(d, 12), 0u);
  EXPECT_EQ(d[16], 0xFF);
  EXPECT_EQ(d[16 + 4096], 0xFF);
  EXPECT_EQ(U32(d, 4116), 0u);
  EXPECT_EQ(U32(d, 4140), 1000u);
  EXPECT_EQ(U32(d, 4144), TRACE_MARKER);
  delete b;
}

TEST(TraceBuffer, AppendsThenStartsAgainAtTheBeginning) {
  TraceBuffer* b = TraceBuffer::Create(1000);
  std::string payload(100, 'x');
  const ULONG offsets[] = {0, 133, 267, 399, 531, 663, 795};
  for (ULONG i = 0; i < 7; ++i) {
    EXPECT_EQ(U32(b->Data(), 4), offsets[i]);
    b->Append(TRACE_DATA_FROM_PORT, "COM1", 100, reinterpret_cast<const UCHAR*>(payload.data()), kTime);
  }
  EXPECT_EQ(U32(b->Data(), 8), 7u);
  auto recs = Read(*b);
  ASSERT_EQ(recs.size(), 7u);
  EXPECT_EQ(recs[6].offset, 795u);
  EXPECT_EQ(recs[0].name, "COM1");
  EXPECT_EQ(recs[0].data, payload);
  // Time field at offset 4.
  USHORT t[8];
  std::memcpy(t, b->Data() + trace::kHeaderSize + 4, 16);
  EXPECT_EQ(0, std::memcmp(t, kTime, 16));

  b->Append(TRACE_DATA_FROM_PORT, "COM1", 100, reinterpret_cast<const UCHAR*>(payload.data()), kTime);
  EXPECT_EQ(U32(b->Data(), 4), 133u);
  EXPECT_EQ(U32(b->Data(), 8), 0u);
  EXPECT_EQ(Read(*b).size(), 1u) << "the end marker after the restarted record stops readers";
  delete b;
}

TEST(TraceBuffer, RecordSizesAndLongNames) {
  EXPECT_EQ(TraceBuffer::RecordSize(0, 3), 35u);  // no padding
  EXPECT_EQ(TraceBuffer::RecordSize(133, 100), 134u);
  TraceBuffer* b = TraceBuffer::Create(1000);
  b->Append(TRACE_TEXT, "COM12345678", 0, nullptr, kTime);
  EXPECT_EQ(0, std::memcmp(b->Data() + trace::kHeaderSize + 20, "COM12345", 8));
  delete b;
}

TEST(TraceBuffer, PortFilter) {
  TraceBuffer* b = TraceBuffer::Create(1000);
  struct Case {
    const char* filter;
    const char* port;
    bool selected;
  } cases[] = {
      {"COM2", "COM2", true},         {"COM2", "COM12", false},     {"COM2", "Resolver", false},
      {"com1,COM5", "COM5", true},    {"COM1, COM5", "COM5", false}, {"COM1, COM5", "COM1", true},
      {"*", "Resolver", true},        {"COM32776", "COM32776", true}, {"COM32777", "COM32777", false},
  };
  for (const auto& c : cases) {
    b->SetPortFilter(c.filter, 64);
    EXPECT_EQ(b->IsPortSelected(c.port), c.selected) << c.filter << " / " << c.port;
  }
  b->SetPortFilter("COM2", 64);
  b->Append(TRACE_TEXT, "COM3", 2, reinterpret_cast<const UCHAR*>("hi"), kTime);
  EXPECT_EQ(U32(b->Data(), 4), 0u);
  EXPECT_EQ(U32(b->Data(), 12), 1u);
  EXPECT_EQ(b->Data()[16], 0x02);
  delete b;
}

TEST(TraceBuffer, ScribbledHeaderDoesNotMoveTheDriversWrites) {
  TraceBuffer* b = TraceBuffer::Create(1000);
  b->Append(TRACE_TEXT, "COM1", 0, reinterpret_cast<const UCHAR*>("one"), kTime);
  std::memset(b->Data() + 4, 0xFF, 12);  // write offset, count, filter
  b->Append(TRACE_TEXT, "COM1", 0, reinterpret_cast<const UCHAR*>("two"), kTime);
  EXPECT_EQ(Read(*b).size(), 2u);
  std::memset(b->Data(), 0, 4);  // the reader disables it
  b->Append(TRACE_TEXT, "COM1", 0, reinterpret_cast<const UCHAR*>("three"), kTime);
  EXPECT_EQ(Read(*b).size(), 2u);
  delete b;
}

TEST(TraceBuffer, RecordsLargerThanTheAreaAreCutNeverWrittenPastIt) {
  TraceBuffer* b = TraceBuffer::Create(512);
  std::string big(5000, 'z');
  b->SetEcho(true, "mon");
  b->Append(TRACE_DATA_TO_PORT, "COM1", 5000, reinterpret_cast<const UCHAR*>(big.data()), kTime);
  auto recs = Read(*b);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_LT(recs[0].length, 512u);
  EXPECT_LE(U32(b->Data(), 4) + 4, 512u + 4);
  delete b;
  EXPECT_EQ(TraceBuffer::Create(100), nullptr);
  EXPECT_EQ(TraceBuffer::Create(0xFFFFFFF0u), nullptr);
}

TEST(TraceBuffer, EchoLineIsScratchAfterTheRecord) {
  TraceBuffer* b = TraceBuffer::Create(1000);
  b->SetEcho(true, "mon");
  const UCHAR bytes[] = {0x41, 0x0D, 0x0A};
  b->Append(TRACE_DATA_FROM_PORT, "COM1", 3, bytes, kTime);
  ULONG at = U32(b->Data(), 4) + 8;
  std::string line(reinterpret_cast<const char*>(b->Data() + trace::kHeaderSize + at));
  EXPECT_EQ(line, "mon COM1 : > A^M^J\n");
  EXPECT_EQ(U32(b->Data(), 4116), 1u);
  EXPECT_STREQ(reinterpret_cast<const char*>(b->Data() + 4120), "mon");
  delete b;
}

TEST(DebugTrace, EveryReaderGetsWhatPassesItsFilterAndRemovalFreesAll) {
  const ULONG tag = PoolTag("DBTR");
  SIZE_T before = platform::pool::OutstandingAllocations(tag);
  int fileA, fileB;
  TraceBuffer* a = debugTrace->AddReader(1000, &fileA);
  TraceBuffer* b = debugTrace->AddReader(1000, &fileB);
  ASSERT_TRUE(a && b);
  debugTrace->SetPortFilter(&fileB, "COM2", 16);
  debugTrace->Write(TRACE_TEXT, "COM1", 0, "hello");
  debugTrace->Write(TRACE_TEXT, "COM2", 0, "world");
  EXPECT_EQ(Read(*a).size(), 2u);
  ASSERT_EQ(Read(*b).size(), 1u);
  EXPECT_EQ(Read(*b)[0].data, "world");
  EXPECT_TRUE(debugTrace->RemoveReader(&fileA));
  debugTrace->Write(TRACE_TEXT, "COM2", 0, "again");
  EXPECT_EQ(Read(*b).size(), 2u);
  debugTrace->ResetReader(&fileB);
  EXPECT_EQ(Read(*b).size(), 0u);
  EXPECT_TRUE(debugTrace->RemoveReader(&fileB));
  EXPECT_FALSE(debugTrace->RemoveReader(&fileB));
  EXPECT_EQ(platform::pool::OutstandingAllocations(tag), before);
}

}  // namespace
