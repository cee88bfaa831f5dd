// The known settings: the values of the port keys and of the global key (by
// the driver's descriptor tables), a few ranges, and the unit keys.
#include "host/registry_check.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "control/control_device.h"
#include "core/registry_value_tables.h"
#include "host/host_list.h"
#include "platform/io/internal.h"
#include "platform/reg/store.h"
#include "serial/serial_device.h"

namespace {

using platform::reg::Key;
using platform::reg::Store;
using platform::reg::Value;

constexpr ULONG kRegSz = 1, kRegExpandSz = 2, kRegDword = 4;

// Numbers the driver takes only within a range, and what it does with one
// outside it.
struct Range {
  const char* name;
  ULONG low, high;
  const char* instead;
};
constexpr Range kRanges[] = {
    {"IncomingPort", 0, 65534, "no inbound port"},
    {"ProxyServerPort", 0, 65535, "no proxy port"},
    {"Baud", ZVSerialDevice::kMinBaud, ZVSerialDevice::kMaxBaud, "the port's default speed"},
    {"DataLength", 5, 8, "the port's default word length"},
};

std::string Narrow(const std::u16string& s) { return platform::io::Narrow(s); }

std::string PathOf(const Key* key) {
  std::string path;
  for (const Key* k = key; k != nullptr && k != Store::Instance().Machine(); k = k->parent)
    path = "\\" + Narrow(k->name) + path;
  return "HKEY_LOCAL_MACHINE" + path;
}

std::string Hex(ULONG v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", v);
  return text;
}

ULONG Dword(const Value& v) {
  ULONG n = 0;
  std::memcpy(&n, v.data.data(), sizeof n);
  return n;
}

// A text value's characters (to its first NUL).
std::string TextOf(const Value& v) {
  std::u16string text;
  for (size_t i = 0; i + 1 < v.data.size(); i += 2) {
    char16_t c = static_cast<char16_t>(v.data[i] | v.data[i + 1] << 8);
    if (c == 0) break;
    text += c;
  }
  return Narrow(text);
}

// How a value of the wrong type looks, briefly.
std::string Found(const Value& v) {
  if (v.type == kRegSz || v.type == kRegExpandSz) return "text \"" + TextOf(v) + "\"";
  if (v.type == kRegDword && v.data.size() == 4) return "the number " + Hex(Dword(v));
  return "a value of type " + std::to_string(v.type) + " (" + std::to_string(v.data.size()) + " bytes)";
}

std::shared_ptr<Key> Find(const char16_t* path) {
  Store& store = Store::Instance();
  std::shared_ptr<Key> key = store.RootRef();
  std::u16string rest = path;
  const std::u16string prefix = u"\\Registry\\";
  if (rest.compare(0, prefix.size(), prefix) != 0) return nullptr;
  rest = rest.substr(prefix.size());
  while (key && !rest.empty()) {
    auto slash = rest.find(u'\\');
    key = store.FindSubkey(key.get(), rest.substr(0, slash));
    rest = slash == std::u16string::npos ? u"" : rest.substr(slash + 1);
  }
  return key;
}

void CheckValues(const Key* key, const RegistryValueDescriptor* table, std::vector<std::string>* out) {
  for (const RegistryValueDescriptor* d = table; d->name != nullptr; ++d) {
    const Value* v = nullptr;
    for (const Value& candidate : key->values)
      if (platform::reg::SameName(candidate.name, platform::io::Widen(d->name))) v = &candidate;
    if (v == nullptr) continue;
    const std::string where = PathOf(key) + " \"" + d->name + "\": ";
    const Range* range = nullptr;
    for (const Range& r : kRanges)
      if (std::strcmp(r.name, d->name) == 0) range = &r;
    if (d->kind == RegistryValueNumber) {
      const bool number = v->type == kRegDword && v->data.size() == 4;
      if (number && (!range || (Dword(*v) >= range->low && Dword(*v) <= range->high))) continue;
      std::string expected = "a number (dword)";
      if (range) expected += " from " + std::to_string(range->low) + " to " + std::to_string(range->high);
      std::string instead = !number ? "its default is used instead"
                                    : std::string(range->instead) + " is used instead";
      out->push_back(where + "expected " + expected + ", found " + Found(*v) + "; " + instead);
    } else if (v->type != kRegSz && v->type != kRegExpandSz) {
      out->push_back(where + "expected text, found " + Found(*v) + "; its default is used instead");
    } else if (std::strcmp(d->name, "ServerAddress") == 0) {
      const std::string list = TextOf(*v);
      for (const std::string& words : hostlist::UndiallableNames(list))
        out->push_back(where + words + "; the port does not dial it");
      if (const std::string missing = hostlist::MissingHost(list); !missing.empty())
        out->push_back(where + missing + "; the port does not dial it");
    }
  }
}

const Value* ValueOf(const Key* key, const char* name) {
  for (const Value& v : key->values)
    if (platform::reg::SameName(v.name, platform::io::Widen(name))) return &v;
  return nullptr;
}

// A proxy type the driver does not know, while the proxy is on: the ports
// run without the proxy (the driver's pass-through), which nothing else
// would tell. A type of the wrong kind is told by CheckValues already.
void CheckProxyType(const Key* global, std::vector<std::string>* out) {
  const Value* enable = ValueOf(global, "ProxyServerEnable");
  if (enable == nullptr || enable->type != kRegDword || enable->data.size() != 4 || Dword(*enable) == 0) return;
  const Value* type = ValueOf(global, "ProxyServerType");
  const std::string where = PathOf(global) + " \"ProxyServerType\": ";
  constexpr char kWithout[] = ": ports dial their servers without the proxy";
  if (type == nullptr) {
    out->push_back(where + "missing, so not SOCKS v4, SOCKS v5 or HTTPS" + kWithout);
    return;
  }
  if (type->type != kRegSz && type->type != kRegExpandSz) return;
  const std::string text = TextOf(*type);
  for (const char* known : {"SOCKS v4", "SOCKS v5", "HTTPS"})
    if (strcasecmp(text.c_str(), known) == 0) return;
  out->push_back(where + "\"" + text + "\" is not SOCKS v4, SOCKS v5 or HTTPS" + kWithout);
}

}  // namespace

namespace {

// A unit key's name the driver makes a port of: a number below the unit map's size.
bool IsUnitNumber(const std::string& name) {
  return !name.empty() && name.size() <= 16 && name.find_first_not_of("0123456789") == std::string::npos &&
         std::stoull(name) < kUnitMapSize;
}

constexpr char16_t kUnitsKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\CSSerial\\Devices\\CSSerial";

}  // namespace

bool RegistryDefinesPorts() {
  Store& store = Store::Instance();
  std::lock_guard<std::mutex> hold(store.lock);
  if (auto units = Find(kUnitsKey))
    for (const auto& unit : units->subkeys)
      if (IsUnitNumber(Narrow(unit->name))) return true;
  return false;
}

std::vector<std::string> CheckRegistrySettings() {
  std::vector<std::string> out;
  Store& store = Store::Instance();
  std::lock_guard<std::mutex> hold(store.lock);
  if (auto global = Find(u"\\Registry\\Machine\\Software\\WOW6432Node\\Zorvane\\Comstrand\\4.0")) {
    CheckValues(global.get(), globalValueTable, &out);
    CheckProxyType(global.get(), &out);
  }
  if (auto ports = Find(u"\\Registry\\Machine\\Software\\WOW6432Node\\Zorvane\\Comstrand\\Ports"))
    for (const auto& port : ports->subkeys) CheckValues(port.get(), portValueTable, &out);
  if (auto units = Find(kUnitsKey)) {
    for (const auto& unit : units->subkeys) {
      const std::string name = Narrow(unit->name);
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (IsUnitNumber(name)) continue;
      out.push_back(PathOf(unit.get()) + ": expected a unit number from 0 to " + std::to_string(kUnitMapSize - 1) +
                    "; the unit is not made");
    }
  }
  return out;
}
