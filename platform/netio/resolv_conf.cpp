// The host's part of the resolver configuration: when the registry does not
// hold the machine's TCP/IP settings, they are taken from the host's
// resolver configuration file (nameserver, search and domain lines), so that
// names resolve out of the box.
#include <arpa/inet.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ke/ob.h"
#include "platform/ke/object_attributes.h"
#include "platform/ke/rtl.h"
#include "platform/netio/netio.h"
#include "platform/reg/registry.h"

namespace {

const char16_t* const kLevels[] = {u"\\Registry\\Machine\\System", u"CurrentControlSet", u"Services", u"Tcpip",
                                    u"Parameters"};

// Keys made here are volatile: settings taken from the host are read afresh
// at every start and never written back into the registry file.
HANDLE CreateParametersKey() {
  HANDLE parent = nullptr;
  for (const char16_t* level : kLevels) {
    std::u16string name(level);
    UNICODE_STRING s{USHORT(name.size() * 2), USHORT(name.size() * 2), name.data()};
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &s, OBJ_CASE_INSENSITIVE, parent, nullptr);
    HANDLE key = nullptr;
    NTSTATUS status = ZwCreateKey(&key, KEY_ALL_ACCESS, &oa, 0, nullptr, REG_OPTION_VOLATILE, nullptr);
    if (parent != nullptr) ZwClose(parent);
    if (!NT_SUCCESS(status)) return nullptr;
    parent = key;
  }
  return parent;
}

bool HasValue(HANDLE key, const std::u16string& name) {
  UNICODE_STRING s{USHORT(name.size() * 2), USHORT(name.size() * 2), const_cast<char16_t*>(name.data())};
  ULONG needed = 0;
  alignas(8) UCHAR buffer[16];
  NTSTATUS status = ZwQueryValueKey(key, &s, KeyValuePartialInformation, buffer, sizeof buffer, &needed);
  return NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL;
}

void SetText(HANDLE key, const std::u16string& name, const std::string& text) {
  std::u16string wide(text.begin(), text.end());
  wide.push_back(0);
  UNICODE_STRING s{USHORT(name.size() * 2), USHORT(name.size() * 2), const_cast<char16_t*>(name.data())};
  ZwSetValueKey(key, &s, 0, REG_SZ, wide.data(), ULONG(wide.size() * 2));
}

bool IsIPv4(const std::string& text) {
  in_addr_t unused;
  return inet_pton(AF_INET, text.c_str(), &unused) == 1;
}

}  // namespace

namespace platform::netio {

bool FillTcpipSettingsFrom(const char* path) {
  std::ifstream in(path != nullptr ? path : "/etc/resolv.conf");
  if (!in) return false;
  std::vector<std::string> servers, search;
  std::string domain, line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string keyword, word;
    if (!(words >> keyword) || keyword[0] == '#' || keyword[0] == ';') continue;
    if (keyword == "nameserver") {
      if (words >> word && IsIPv4(word)) servers.push_back(word);
    } else if (keyword == "search") {
      search.clear();  // the last search line counts
      while (words >> word && word[0] != '#') search.push_back(word);
    } else if (keyword == "domain") {
      if (words >> word) domain = word;
    }
  }
  HANDLE key = CreateParametersKey();
  if (key == nullptr) return true;
  auto join = [](const std::vector<std::string>& parts, const char* separator) {
    std::string out;
    for (const std::string& p : parts) out += (out.empty() ? "" : separator) + p;
    return out;
  };
  if (!servers.empty() && !HasValue(key, u"NameServer")) SetText(key, u"NameServer", join(servers, " "));
  if (!search.empty() && !HasValue(key, u"SearchList")) SetText(key, u"SearchList", join(search, ","));
  if (!domain.empty() && search.empty() && !HasValue(key, u"Domain")) SetText(key, u"Domain", domain);
  ZwClose(key);
  return true;
}

}  // namespace platform::netio
