// Dotted addresses, host records and the hosts table.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <chrono>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "net/dns_records.h"
#include "net/dotted_address.h"
#include "net/hosts_file.h"
#include "net/system_hosts_file.h"
#include "platform/io/zwfile.h"
#include "platform/reg/host.h"
#include "tests/support/wait.h"

namespace {

TEST(DottedAddress, OnlyExactAddresses) {
  struct Case {
    const char* text;
    bool ok;
    ULONG address;
  };
  const Case cases[] = {
      {"10.1.2.3", true, 0x0A010203},
      {" \t10.1.2.3", true, 0x0A010203},
      {"10.1.2.3  ", true, 0x0A010203},
      {"255.255.255.255", true, 0xFFFFFFFF},
      {"0.0.0.0", true, 0},
      {"10.1.2.3.example.com", false, 0},
      {"10.1.2.3x", false, 0},
      {"10.1.2", false, 0},
      {"10.1.2.256", false, 0},
      {"300", false, 0},
      {"10..2.3", false, 0},
      {"a.b.c.d", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    ULONG out = 0xDEAD;
    EXPECT_EQ(ParseDottedAddress(c.text, &out), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out, c.address) << c.text;
    }
  }
}

std::vector<std::string> Names(const HostRecord& r) {
  std::vector<std::string> out{r.h_name};
  for (char** p = r.h_aliases; *p; ++p) out.push_back(*p);
  return out;
}

std::vector<ULONG> Addresses(const HostRecord& r) {
  std::vector<ULONG> out;
  for (ULONG i = 0; i < r.AddressCount(); ++i) out.push_back(r.AddressAt(i));
  return out;
}

TEST(HostRecord, FromListsCopiesAndMatches) {
  const ULONG addresses[] = {0x0A000001, 0x0A000002, 0};
  const char* names[] = {"alpha", "Beta.Local", nullptr};
  HostRecord r(addresses, names);
  EXPECT_EQ(r.h_addrtype, 2);
  EXPECT_EQ(r.h_length, 4);
  const UCHAR first[4] = {10, 0, 0, 1};
  EXPECT_EQ(std::memcmp(r.h_addr_list[0], first, 4), 0);  // network byte order
  HostRecord copy(r);
  EXPECT_EQ(Names(copy), (std::vector<std::string>{"alpha", "Beta.Local"}));
  EXPECT_EQ(Addresses(copy), (std::vector<ULONG>{0x0A000001, 0x0A000002}));
  EXPECT_TRUE(copy.MatchesName("BETA.local"));
  EXPECT_FALSE(copy.MatchesName("gamma"));
  HostRecord empty;
  EXPECT_STREQ(empty.h_name, "");
  EXPECT_EQ(empty.h_addrtype, 0);
  EXPECT_EQ(empty.AddressCount(), 0u);
}

std::vector<UCHAR> U16(USHORT v) { return {UCHAR(v >> 8), UCHAR(v)}; }

TEST(HostRecord, FromResponse) {
  // Question h.example; answers: CNAME h -> c.example, A c 10.0.0.1, A c 10.0.0.2.
  std::vector<UCHAR> m = {0, 1, 0x81, 0x80, 0, 1, 0, 3, 0, 0, 0, 0, 1, 'h', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0, 1};
  auto add = [&m](std::vector<UCHAR> owner, USHORT type, std::vector<UCHAR> rdata) {
    m.insert(m.end(), owner.begin(), owner.end());
    for (UCHAR b : U16(type)) m.push_back(b);
    m.insert(m.end(), {0, 1, 0, 0, 0, 60});
    for (UCHAR b : U16(USHORT(rdata.size()))) m.push_back(b);
    m.insert(m.end(), rdata.begin(), rdata.end());
  };
  add({0xC0, 12}, 5, {1, 'c', 0xC0, 14});
  add({1, 'c', 0xC0, 14}, 1, {10, 0, 0, 1});
  add({1, 'c', 0xC0, 14}, 1, {10, 0, 0, 2});
  DNSBuffer view(m.data(), ULONG(m.size()));
  DNSMessage message(view);
  ASSERT_FALSE(message.IsEmpty());
  HostRecord r(message);
  EXPECT_EQ(Names(r), (std::vector<std::string>{"c.example", "c.example"}));
  EXPECT_EQ(Addresses(r), (std::vector<ULONG>{0x0A000001, 0x0A000002}));
  // Without address records the record stays empty.
  m[7] = 1;
  DNSBuffer cut(m.data(), ULONG(m.size()));
  DNSMessage onlyCname(cut);
  ASSERT_FALSE(onlyCname.IsEmpty());
  HostRecord none(onlyCname);
  EXPECT_EQ(none.h_addrtype, 0);
  EXPECT_EQ(none.AddressCount(), 0u);
}

struct Line {
  const char* text;
  std::vector<std::string> names;  // empty: no entry
  ULONG address;
};

TEST(HostsFile, LineSyntax) {
  std::string many = "10.0.0.9";
  for (int i = 0; i < 40; ++i) many += " n" + std::string(1, char('a' + i % 26)) + std::to_string(i);
  const Line lines[] = {
      {"10.0.0.5 alpha beta.local # comment", {"alpha", "beta.local"}, 0x0A000005},
      {"10.0.0.5 alpha#note", {"alpha"}, 0x0A000005},
      {"  \t192.168.1.1\tgw\r\n", {"gw"}, 0xC0A80101},
      {"10.0.0.5 alpha 2beta gamma", {"alpha"}, 0x0A000005},
      {"10.0.0.5 alpha _x gamma", {"alpha"}, 0x0A000005},
      {"# 10.0.0.5 alpha", {}, 0},
      {"10.0.0.5", {}, 0},
      {"10.0.0.5.example alpha", {}, 0},
      {"10.0.0 alpha", {}, 0},
      {"alpha 10.0.0.5", {}, 0},
      {"", {}, 0},
  };
  for (const Line& l : lines) {
    std::string copy = l.text;
    HostsFileEntry* e = HostsFile::ParseLine(copy.data());
    if (l.names.empty()) {
      EXPECT_EQ(e, nullptr) << l.text;
      delete e;
      continue;
    }
    ASSERT_NE(e, nullptr) << l.text;
    EXPECT_EQ(Names(e->record), l.names) << l.text;
    EXPECT_EQ(Addresses(e->record), std::vector<ULONG>{l.address}) << l.text;
    delete e;
  }
  HostsFileEntry* e = HostsFile::ParseLine(many.data());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(Names(e->record).size(), 31u);
  delete e;
  std::string zero = "0.0.0.0 blocked";
  e = HostsFile::ParseLine(zero.data());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->record.AddressCount(), 0u);
  delete e;
}

// A file in memory whose change time the test sets.
class MemoryHosts : public HostsSource {
 public:
  std::string text;
  LONGLONG time = 1;
  int opens = 0, reads = 0;
  SIZE_T at = 0;
  bool Open(LONGLONG* changeTime) override {
    ++opens;
    at = 0;
    *changeTime = time;
    return true;
  }
  ULONG ReadLine(char* buffer, ULONG maximum) override {
    ULONG n = 0;
    while (at < text.size() && n < maximum) {
      char c = text[at++];
      buffer[n++] = c;
      if (c == '\n') break;
    }
    buffer[n] = '\0';
    if (n) ++reads;
    return n;
  }
  void Close() override {}
};

TEST(HostsFile, FindReloadsOnlyWhenTheFileChanges) {
  MemoryHosts file;
  file.text = "10.0.0.1 alpha\n10.0.0.2 beta\n10.0.0.3 Alpha\n";
  HostsFile hosts;
  hosts.SetSource(&file);
  HostRecord* r = hosts.Find("ALPHA");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->AddressAt(0), 0x0A000003u);  // the later line wins
  EXPECT_EQ(file.reads, 3);
  EXPECT_NE(hosts.Find("beta"), nullptr);
  EXPECT_EQ(file.reads, 3);  // unchanged: not parsed again
  file.text = "10.0.0.7 beta\n";
  file.time = 2;
  r = hosts.Find("beta");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->AddressAt(0), 0x0A000007u);
  EXPECT_EQ(hosts.Find("alpha"), nullptr);
}

TEST(HostsFile, LongLinesAreCutIntoPieces) {
  HostsFile hosts;
  std::string text = std::string(4095 - 5, ' ') + "10.0";  // the piece ends here
  text += ".0.1 cut\n10.0.0.2 whole\n";
  hosts.LoadText(text.data(), text.size());
  EXPECT_EQ(hosts.EntryCount(), 1u);  // ".0.1 cut" is no line of its own
}

// The machine's hosts file, found through "SystemRoot" and read through the
// kernel's file routines.
TEST(SystemHostsFile, ReadsTheFileAndReloadsWhenItChanges) {
  platform::reg::Clear();
  std::string error;
  ASSERT_TRUE(platform::reg::LoadText("Windows Registry Editor Version 5.00\n"
                                      "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion]\n"
                                      "\"SystemRoot\"=\"C:\\\\Windows\"\n",
                                      "t.reg", &error))
      << error;
  char path[] = "/tmp/comstrand-hosts-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  auto write = [&](const std::string& text, time_t mtime) {
    std::ofstream(path, std::ios::trunc) << text;
    timeval times[2] = {{mtime, 0}, {mtime, 0}};
    utimes(path, times);
  };
  std::string lines;
  for (int i = 0; i < 300; ++i) lines += "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250) + " h" + std::to_string(i) + "\n";
  write(lines + "10.0.0.1 first\r\n", 1000000);
  platform::io::files::MapPath("\\??\\C:\\Windows\\system32\\drivers\\etc\\hosts", path);
  SystemHostsFile file;
  HostsFile hosts;
  hosts.SetSource(&file);
  HostRecord* r = hosts.Find("first");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->AddressAt(0), 0x0A000001u);
  ASSERT_NE(hosts.Find("h299"), nullptr);  // past the first fills of the ring
  EXPECT_EQ(hosts.Find("h299")->AddressAt(0), 0x0A010131u);
  // The change time counts in whole seconds: rewritten until the file's
  // change time is in a later second than the first load saw.
  struct stat first;
  ASSERT_EQ(stat(path, &first), 0);
  ASSERT_TRUE(testsupport::WaitFor([&] {
    write("10.0.0.2 second\n", 2000000);
    struct stat now;
    return stat(path, &now) == 0 && now.st_ctim.tv_sec != first.st_ctim.tv_sec;
  }, 5000));
  EXPECT_EQ(hosts.Find("first"), nullptr);
  ASSERT_NE(hosts.Find("second"), nullptr);
  platform::io::files::ResetPathMap();
  std::remove(path);
  platform::reg::Clear();
}

}  // namespace
