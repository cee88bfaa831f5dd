// Where the resolver takes its name servers and search suffixes from: the
// driver's ForceNameServer setting, else the TCP/IP settings of the
// interfaces that own the machine's addresses (lowest default-route metric
// first), else those of Tcpip\Parameters, else NameServer values under the
// driver's global key. Suffixes come from DhcpDomain, Domain and SearchList
// of Tcpip\Parameters. Servers are reloaded at most every 30 s (every 5 s
// while none is known), suffixes every 10 minutes. PASSIVE_LEVEL; a reload
// asked for above it runs on the resolver's thread.
#include <cstring>

#include "core/registry_settings.h"
#include "net/dns_resolver.h"
#include "net/dotted_address.h"
#include "net/tcpip_registry.h"

namespace {
constexpr ULONG kReload = 3;  // the reload timer's cookie
constexpr const char* kParameters = "Tcpip\\Parameters";
constexpr ULONG kServerValueSize = 2048;
constexpr ULONG kSuffixValueSize = 8160;

HANDLE OpenGlobalKey() {
  char path[256];
  ULONG n = 0;
  for (const WCHAR* w = globalKeyPath; *w != 0 && n + 1 < sizeof path; ++w) path[n++] = char(*w & 0xFF);
  path[n] = '\0';
  return OpenSettingsKey(path);
}
}  // namespace

bool DNSResolver::AppendServer(ULONG* list, ULONG& count, ULONG address) {
  if (count >= kMaxServers) return false;
  if (address != 0) list[count++] = address;
  return true;
}

// A name-server value: dotted addresses separated by blanks, commas or
// semicolons. A piece that is not exactly a dotted address is skipped.
void DNSResolver::ParseNameServerText(const char* text, ULONG* list, ULONG& count) {
  char piece[32];
  const char* p = text;
  while (*p != '\0' && count < kMaxServers) {
    while (*p == ' ' || *p == ',' || *p == '\t' || *p == ';') ++p;
    ULONG n = 0;
    bool tooLong = false;
    while (*p != '\0' && *p != ' ' && *p != ',' && *p != '\t' && *p != ';') {
      if (n + 1 < sizeof piece) {
        piece[n++] = *p;
      } else {
        tooLong = true;
      }
      ++p;
    }
    piece[n] = '\0';
    ULONG address = 0;
    if (n > 0 && !tooLong && ::ParseDottedAddress(piece, &address)) AppendServer(list, count, address);
  }
}

void DNSResolver::ParseNameServerValues(void* key, ULONG* list, ULONG& count) {
  char value[kServerValueSize];
  for (const char* name : {"NameServer", "DhcpNameServer"}) {
    if (count >= kMaxServers) break;
    if (ReadSettingsText(key, name, value, sizeof value)) ParseNameServerText(value, list, count);
  }
}

bool DNSResolver::LoadForcedNameServers() {
  char value[1024];
  ULONG list[kMaxServers];
  ULONG count = 0;
  if (ReadGlobalString("ForceNameServer", value, sizeof value, "")) ParseNameServerText(value, list, count);
  if (count == 0) return false;
  Lock();
  std::memcpy(servers_, list, sizeof(ULONG) * count);
  serverCount_ = count;
  Unlock();
  return true;
}

void DNSResolver::LoadNameServers() {
  if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
    table_.SetTimer(this, &reloadTimer_, 0, kReload);
    WakeTimerThread(this);
    return;
  }
  LoadSearchList();
  ULONG now = GetTickMs();
  Lock();
  bool due = serverCount_ == 0 || now - lastServerLoad_ >= kServerReloadMs;
  if (due) lastServerLoad_ = now;
  Unlock();
  if (!due) return;
  if (LoadForcedNameServers()) return;

  ULONG list[kMaxServers];
  ULONG count = 0;
  LoadInterfaceServers(list, count);
  if (count == 0) {
    HANDLE key = OpenSettingsKey(kParameters);
    if (key != nullptr) {
      ParseNameServerValues(key, list, count);
      CloseSettingsKey(key);
    }
  }
  if (count == 0) {
    HANDLE key = OpenGlobalKey();
    if (key != nullptr) {
      ParseNameServerValues(key, list, count);
      CloseSettingsKey(key);
    }
  }
  // The new list replaces the old one under the mutex, so that no sender
  // sees it half written.
  Lock();
  std::memcpy(servers_, list, sizeof(ULONG) * count);
  serverCount_ = count;
  if (count == 0) {
    table_.SetTimer(this, &reloadTimer_, kNoServerRetryMs, kReload);
  }
  Unlock();
  if (count == 0) WakeTimerThread(this);
}

void DNSResolver::LoadSearchList() {
  if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
    table_.SetTimer(this, &reloadTimer_, 0, kReload);
    WakeTimerThread(this);
    return;
  }
  ULONG now = GetTickMs();
  Lock();
  bool due = suffixCount_ == 0 || now - lastSuffixLoad_ >= kSuffixReloadMs;
  if (due) lastSuffixLoad_ = now;
  Unlock();
  if (!due) return;
  HANDLE key = OpenSettingsKey(kParameters);
  if (key == nullptr) return;  // the suffixes stay as they were
  char* value = static_cast<char*>(DNSAlloc(kSuffixValueSize));
  Lock();
  for (ULONG i = 0; i < kMaxSuffixes; ++i) suffixes_[i] = nullptr;
  suffixCount_ = 0;
  suffixPool_.Reset();
  for (const char* name : {"DhcpDomain", "Domain", "SearchList"}) {
    if (value == nullptr || !ReadSettingsText(key, name, value, kSuffixValueSize)) continue;
    // Every ',' and ' ' ends a piece; two in a row give an empty suffix.
    const char* p = value;
    for (;;) {
      const char* end = p;
      while (*end != '\0' && *end != ',' && *end != ' ') ++end;
      if (suffixCount_ >= kMaxSuffixes) break;
      ULONG n = ULONG(end - p);
      char* copy = static_cast<char*>(suffixPool_.Allocate(n + 1));
      if (copy != nullptr) {
        std::memcpy(copy, p, n);
        copy[n] = '\0';
        suffixes_[suffixCount_++] = copy;
      }
      if (*end == '\0') break;
      p = end + 1;
    }
  }
  Unlock();
  DNSFree(value);
  CloseSettingsKey(key);
}

ULONG DNSResolver::ServerCount() {
  Lock();
  ULONG n = serverCount_;
  Unlock();
  return n;
}

ULONG DNSResolver::ServerAt(ULONG i) {
  Lock();
  ULONG v = i < serverCount_ ? servers_[i] : 0;
  Unlock();
  return v;
}

ULONG DNSResolver::SuffixCount() {
  Lock();
  ULONG n = suffixCount_;
  Unlock();
  return n;
}

const char* DNSResolver::SuffixAt(ULONG i) {
  Lock();
  const char* s = i < suffixCount_ ? suffixes_[i] : nullptr;
  Unlock();
  return s;
}
