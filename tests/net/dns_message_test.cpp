// The DNS wire format: the bounded reader and writer, queries, parsing and
// the resource records, as tables of wire bytes and expected results.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "net/dns_records.h"

namespace {

using Bytes = std::vector<UCHAR>;

Bytes Header(USHORT id, USHORT flags, USHORT qd, USHORT an, USHORT ns = 0, USHORT ar = 0) {
  return {UCHAR(id >> 8), UCHAR(id), UCHAR(flags >> 8), UCHAR(flags), UCHAR(qd >> 8), UCHAR(qd), UCHAR(an >> 8),
          UCHAR(an),      UCHAR(ns >> 8), UCHAR(ns), UCHAR(ar >> 8), UCHAR(ar)};
}

Bytes Name(const std::string& dotted) {
  Bytes out;
  size_t start = 0;
  while (start < dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string::npos) dot = dotted.size();
    out.push_back(UCHAR(dot - start));
    for (size_t i = start; i < dot; ++i) out.push_back(UCHAR(dotted[i]));
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes U16(USHORT v) { return {UCHAR(v >> 8), UCHAR(v)}; }

// An answer record: owner bytes, type, class, TTL 60, rdata.
Bytes Record(const Bytes& owner, USHORT type, USHORT klass, const Bytes& rdata) {
  return owner + U16(type) + U16(klass) + Bytes{0, 0, 0, 60} + U16(USHORT(rdata.size())) + rdata;
}

std::string ReadNameAt(Bytes bytes, ULONG at, bool* ok, ULONG* after = nullptr, ULONG limit = 255) {
  DNSBuffer buffer(bytes.data(), ULONG(bytes.size()));
  buffer.position = at;
  char out[256] = {};
  *ok = buffer.ReadName(out, limit, true);
  if (after) *after = buffer.position;
  return out;
}

TEST(DNSBuffer, IntegerReadsStopAtTheEnd) {
  Bytes b{0x12, 0x34, 0x56};
  DNSBuffer buffer(b.data(), 3);
  USHORT v = 0;
  ULONG w = 0;
  EXPECT_TRUE(buffer.ReadU16(v, false));
  EXPECT_EQ(v, 0x1234);
  EXPECT_EQ(buffer.position, 0u);
  EXPECT_FALSE(buffer.ReadU32(w, true));
  buffer.position = 2;
  EXPECT_FALSE(buffer.ReadU16(v, true));  // a 16-bit read at the last byte
  EXPECT_EQ(buffer.position, 2u);
  DNSBuffer empty(nullptr, 0);
  EXPECT_FALSE(empty.ReadU16(v, true));
  EXPECT_FALSE(empty.WriteU8(1));
}

TEST(DNSBuffer, NamesWithPointers) {
  // 0: "example.com", 13: "www" + pointer to 0, 19: pointer to 13 (a chain).
  Bytes b = Name("example.com") + Bytes{3, 'w', 'w', 'w', 0xC0, 0x00} + Bytes{0xC0, 13};
  bool ok = false;
  ULONG after = 0;
  EXPECT_EQ(ReadNameAt(b, 0, &ok, &after), "example.com");
  EXPECT_TRUE(ok);
  EXPECT_EQ(after, 13u);
  EXPECT_EQ(ReadNameAt(b, 13, &ok, &after), "www.example.com");
  EXPECT_TRUE(ok);
  EXPECT_EQ(after, 19u);  // just past the pointer's two bytes
  EXPECT_EQ(ReadNameAt(b, 19, &ok, &after), "www.example.com");
  EXPECT_TRUE(ok);
  EXPECT_EQ(after, 21u);
  EXPECT_EQ(ReadNameAt(Bytes{0}, 0, &ok), "");  // the root name
  EXPECT_TRUE(ok);
}

TEST(DNSBuffer, BadNamesFailWithoutLoopingOrOverrunning) {
  struct Case {
    const char* what;
    Bytes bytes;
    ULONG at;
  };
  const Case cases[] = {
      {"pointer to itself", {0xC0, 0x00}, 0},
      {"forward pointer", {0xC0, 0x02, 0x00}, 0},
      {"pointer past the end", {0xC0, 0x40}, 0},
      {"pointer in the last byte", {0x01, 'a', 0xC0}, 0},
      {"label past the end", {0x05, 'a', 'b'}, 0},
      {"no terminator", {0x01, 'a'}, 0},
      // A backward pointer that leads into a label run ending in the same
      // pointer: each hop is behind the pointer, yet it would loop.
      {"backward loop", {0x01, 'a', 0x01, 'b', 0xC0, 0x00}, 2},
      {"position at the end", {0x00}, 1},
  };
  for (const Case& c : cases) {
    bool ok = true;
    ReadNameAt(c.bytes, c.at, &ok);
    EXPECT_FALSE(ok) << c.what;
  }
}

TEST(DNSBuffer, NameLimit) {
  std::string name;
  while (name.size() < 255) name += (name.empty() ? "" : ".") + std::string(std::min<size_t>(63, 254 - name.size()), 'x');
  name.resize(255);
  if (name.back() == '.') name.back() = 'y';
  Bytes b = Name(name);
  bool ok = false;
  EXPECT_EQ(ReadNameAt(b, 0, &ok), name);
  EXPECT_TRUE(ok);
  ReadNameAt(b, 0, &ok, nullptr, 254);
  EXPECT_FALSE(ok);
}

TEST(DNSBuffer, Strings) {
  Bytes b = Bytes{2, 'a', 'b', 0xC0, 0x00, 3, 'x'};
  DNSBuffer buffer(b.data(), ULONG(b.size()));
  char out[256];
  ASSERT_TRUE(buffer.ReadString(out, 255, true));
  EXPECT_STREQ(out, "ab");
  ASSERT_TRUE(buffer.ReadString(out, 255, true));  // through the pointer
  EXPECT_STREQ(out, "ab");
  EXPECT_EQ(buffer.position, 5u);
  EXPECT_FALSE(buffer.ReadString(out, 255, true));  // runs past the end
  buffer.position = 0;
  EXPECT_FALSE(buffer.ReadString(out, 1, true));  // above the limit
}

std::string Written(const char* text, bool* ok, ULONG room = 512) {
  Bytes b(room, 0xEE);
  DNSBuffer buffer(b.data(), room);
  *ok = buffer.WriteName(text);
  return std::string(reinterpret_cast<char*>(b.data()), buffer.position);
}

TEST(DNSBuffer, WriteName) {
  struct Case {
    const char* text;
    bool ok;
    std::string wire;
  };
  const std::string l64(64, 'a'), l63(63, 'a');
  const Case cases[] = {
      {"a.b", true, std::string("\1a\1b\0", 5)},
      {"a..b", true, std::string("\1a\0", 3)},
      {".a", true, std::string("\0", 1)},
      {"a.b.", true, std::string("\1a\1b\0", 5)},
      {"", true, std::string("\0", 1)},
      {"under_score-1", true, std::string("\15under_score-1\0", 15)},
      {l63.c_str(), true, std::string("\77", 1) + l63 + std::string("\0", 1)},
      {l64.c_str(), false, ""},
      {"a*b", false, ""},
      {"a b", false, ""},
      {"x.y!", false, ""},
  };
  for (const Case& c : cases) {
    bool ok = false;
    std::string wire = Written(c.text, &ok);
    EXPECT_EQ(ok, c.ok) << c.text;
    EXPECT_EQ(wire, c.wire) << c.text;
  }
  bool ok = true;
  EXPECT_EQ(Written(std::string(256, 'a').c_str(), &ok), "");
  EXPECT_FALSE(ok);
  EXPECT_EQ(Written("abc.def", &ok, 6), "");  // no room: nothing written
  EXPECT_FALSE(ok);
}

TEST(DNSMessage, QuerySerialisesAndParsesBack) {
  DNSMessage* query = DNSMessage::BuildQuery("host.example", 1);
  ASSERT_NE(query, nullptr);
  DNSBuffer* wire = query->Serialize();
  ASSERT_NE(wire, nullptr);
  Bytes expected = Header(query->id, 0x0100, 1, 0) + Name("host.example") + U16(1) + U16(1);
  EXPECT_EQ(Bytes(wire->data, wire->data + wire->position), expected);
  DNSBuffer view(wire->data, wire->position);
  DNSMessage parsed(view);
  ASSERT_EQ(parsed.questionCount, 1);
  EXPECT_STREQ(parsed.questions[0]->name, "host.example");
  EXPECT_EQ(parsed.id, query->id);
  delete wire;
  delete query;
}

TEST(DNSMessage, SizeLimits) {
  std::string name;
  for (int i = 0; i < 4; ++i) name += (i ? "." : "") + std::string(63, 'a');  // 255 characters
  ASSERT_EQ(name.size(), 255u);
  DNSMessage* query = DNSMessage::BuildQuery(name.c_str(), 1);
  ASSERT_NE(query, nullptr);
  EXPECT_EQ(query->Size(), 273u);
  DNSBuffer* wire = query->Serialize();
  EXPECT_NE(wire, nullptr);
  delete wire;
  delete query;
  // Bad characters: the query does not serialise.
  query = DNSMessage::BuildQuery("bad!name", 1);
  ASSERT_NE(query, nullptr);
  EXPECT_EQ(query->Serialize(), nullptr);
  delete query;
  // A response with records over 512 bytes does not serialise.
  Bytes big = Header(1, 0x8180, 0, 3);
  for (int i = 0; i < 3; ++i) big = big + Record(Name(std::string(63, 'a') + "." + std::string(63, 'b')), 2, 1, Name(std::string(60, 'c')));
  DNSBuffer view(big.data(), ULONG(big.size()));
  DNSMessage parsed(view);
  ASSERT_FALSE(parsed.IsEmpty());
  EXPECT_GT(parsed.Size(), 512u);
  EXPECT_EQ(parsed.Serialize(), nullptr);
}

TEST(DNSMessage, IdsAreNotSequential) {
  std::set<USHORT> ids;
  bool sequential = true;
  USHORT last = 0;
  for (int i = 0; i < 64; ++i) {
    DNSMessage* q = DNSMessage::BuildQuery("a", 1);
    ASSERT_NE(q, nullptr);
    if (i > 0 && q->id != USHORT(last + 1)) sequential = false;
    last = q->id;
    ids.insert(q->id);
    delete q;
  }
  EXPECT_FALSE(sequential);
  EXPECT_GT(ids.size(), 48u);
}

// ---- responses ---------------------------------------------------------------

struct Parsed {
  bool empty;
  std::vector<std::string> texts;  // Print of every answer
};

Parsed Parse(Bytes bytes) {
  DNSBuffer view(bytes.data(), ULONG(bytes.size()));
  DNSMessage m(view);
  Parsed p{m.IsEmpty(), {}};
  for (USHORT i = 0; i < m.answerCount; ++i) {
    char text[1024];
    m.answers[i]->Print(text, text + sizeof(text));
    p.texts.push_back(text);
  }
  return p;
}

const Bytes kQ = Name("h.example") + U16(1) + U16(1);  // question at offset 12
const Bytes kOwner{0xC0, 12};

TEST(DNSRecords, AnswersAsText) {
  struct Case {
    const char* what;
    Bytes rr;
    std::string text;
  };
  const Case cases[] = {
      {"A", Record(kOwner, 1, 1, {10, 0, 0, 1}),
       "Response: Address/Internet: h.example (time-to-live = 60)\r\nAddress = 10.0.0.1\r\n"},
      {"A with extra rdata", Record(kOwner, 1, 1, {10, 0, 0, 2, 9, 9}),
       "Response: Address/Internet: h.example (time-to-live = 60)\r\nAddress = 10.0.0.2\r\n"},
      {"CNAME shorter than rdata", Record(kOwner, 5, 1, Name("c.example") + Bytes{7, 7}),
       "Response: Canonical Name: h.example (time-to-live = 60)\r\nCanonical Name = c.example\r\n"},
      {"CNAME through pointer", Record(kOwner, 5, 1, {1, 'x', 0xC0, 12}),
       "Response: Canonical Name: h.example (time-to-live = 60)\r\nCanonical Name = x.h.example\r\n"},
      {"TXT", Record(kOwner, 16, 1, {2, 'a', 'b', 1, 'c'}),
       "Response: Text: h.example (time-to-live = 60)\r\nTXT = 'ab'\r\nTXT = 'c'\r\n"},
      {"MX", Record(kOwner, 15, 1, U16(10) + Name("mx.example")),
       "Response: Mail Exchanger: h.example (time-to-live = 60)\r\nPreference = 10\r\nExchanger = mx.example\r\n"},
      {"HINFO", Record(kOwner, 13, 1, {2, 'p', 'c', 3, 'o', 's', 'x'}),
       "Response: Host Info: h.example (time-to-live = 60)\r\nCPU = 'pc'\r\nOS  = 'osx'\r\n"},
      {"SOA", Record(kOwner, 6, 1, Name("ns") + Name("m") + Bytes(20, 0) ),
       "Response: Zone of Authority: h.example (time-to-live = 60)\r\nDomain = ns\r\nMailbox = m\r\nSerial = 0\r\n"
       "Refresh = 0\r\nRetry = 0\r\nExpire = 0\r\nMinimum = 0\r\n"},
      {"AAAA generic", Record(kOwner, 28, 1, Bytes(16, 1)), "Response: <unknown>: h.example (time-to-live = 60)\r\n"},
      {"SRV generic", Record(kOwner, 33, 1, Bytes(8, 1)), "Response: <unknown>: h.example (time-to-live = 60)\r\n"},
  };
  for (const Case& c : cases) {
    Parsed p = Parse(Header(1, 0x8180, 1, 1) + kQ + c.rr);
    ASSERT_FALSE(p.empty) << c.what;
    ASSERT_EQ(p.texts.size(), 1u) << c.what;
    EXPECT_EQ(p.texts[0], c.text) << c.what;
  }
}

TEST(DNSRecords, MalformedResponsesParseEmpty) {
  struct Case {
    const char* what;
    Bytes bytes;
  };
  const Case cases[] = {
      {"short header", Bytes{0, 1, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0}},
      {"counts announce more", Header(1, 0x8180, 1, 2) + kQ + Record(kOwner, 1, 1, {1, 2, 3, 4})},
      {"A rdata 3 bytes", Header(1, 0x8180, 1, 1) + kQ + Record(kOwner, 1, 1, {1, 2, 3})},
      {"A of class CHAOS", Header(1, 0x8180, 1, 2) + kQ + Record(kOwner, 1, 1, {1, 2, 3, 4}) +
                               Record(kOwner, 1, 3, {1, 2, 3, 4})},
      {"rdata past the datagram", Header(1, 0x8180, 1, 1) + kQ + kOwner + U16(1) + U16(1) + Bytes{0, 0, 0, 1} +
                                      U16(40) + Bytes{1, 2, 3, 4}},
      {"TXT rdata 1", Header(1, 0x8180, 1, 1) + kQ + Record(kOwner, 16, 1, {0})},
      {"TXT string past rdata", Header(1, 0x8180, 1, 1) + kQ + Record(kOwner, 16, 1, {5, 'a', 'b'}) + Bytes(8, 'z')},
      // A two-byte TXT whose "string" is a pointer to the question: it may
      // not copy text from elsewhere into its two-byte block.
      {"TXT through pointer", Header(1, 0x8180, 1, 1) + kQ + Record(kOwner, 16, 1, {0xC0, 12})},
      {"CNAME runs past rdata", Header(1, 0x8180, 1, 1) + kQ + Record(kOwner, 5, 1, {3, 'a', 'b'}) + Bytes{'c', 0}},
  };
  for (const Case& c : cases) EXPECT_TRUE(Parse(c.bytes).empty) << c.what;
}

TEST(DNSRecords, RecordsWriteBack) {
  Bytes rrs = Record(Name("h"), 1, 1, {10, 0, 0, 1}) + Record(Name("h"), 5, 1, Name("c.d")) +
              Record(Name("h"), 16, 1, {2, 'a', 'b', 1, 'c'}) + Record(Name("h"), 15, 1, U16(5) + Name("m")) +
              Record(Name("h"), 99, 1, {});
  Bytes in = Header(7, 0x8180, 0, 5) + rrs;
  DNSBuffer view(in.data(), ULONG(in.size()));
  DNSMessage m(view);
  ASSERT_FALSE(m.IsEmpty());
  DNSBuffer* out = m.Serialize();
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(Bytes(out->data, out->data + out->position), in);
  delete out;
}

}  // namespace
