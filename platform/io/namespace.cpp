// The object namespace of device names and symbolic links. Names compare
// without regard to letter case; "\DosDevices\" and "\GLOBAL??\" are other
// spellings of "\??\", and the user-mode path "\\.\COM3" is "\??\COM3".
#include <map>
#include <mutex>

#include "platform/io/internal.h"

namespace platform::io {
namespace {

std::mutex gLock;
std::map<std::u16string, DeviceBlock*> gDeviceNames;
struct Link {
  std::u16string name;    // as created, with "\??\" for its prefix
  std::u16string target;  // as given
};
std::map<std::u16string, Link> gLinks;  // by canonical name

bool StartsWith(const std::u16string& s, const std::u16string& prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

std::u16string Upper(const std::u16string& s) {
  std::u16string out = s;
  for (auto& c : out)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  return out;
}

}  // namespace

std::u16string CanonicalName(const std::u16string& name) {
  std::u16string s = Upper(name);
  for (const std::u16string prefix : {u"\\DOSDEVICES\\", u"\\GLOBAL??\\"}) {
    if (StartsWith(s, prefix)) return u"\\??\\" + s.substr(prefix.size());
  }
  return s;
}

std::u16string UserPathToNtPath(const std::u16string& path) {
  if (StartsWith(path, u"\\\\.\\") || StartsWith(path, u"\\\\?\\")) {
    if (path.size() == 4) return {};
    return u"\\??\\" + path.substr(4);
  }
  if (StartsWith(path, u"\\")) return path;
  return {};
}

NTSTATUS InsertDeviceName(const std::u16string& name, DeviceBlock* device) {
  std::u16string key = CanonicalName(name);
  if (key.empty() || key[0] != u'\\') return STATUS_OBJECT_NAME_INVALID;
  std::lock_guard<std::mutex> hold(gLock);
  if (gDeviceNames.count(key) || gLinks.count(key)) return STATUS_OBJECT_NAME_COLLISION;
  gDeviceNames[key] = device;
  return STATUS_SUCCESS;
}

void RemoveDeviceName(const std::u16string& name) {
  std::lock_guard<std::mutex> hold(gLock);
  gDeviceNames.erase(CanonicalName(name));
}

DeviceBlock* LookupDevice(const std::u16string& ntPath) {
  std::lock_guard<std::mutex> hold(gLock);
  std::u16string key = CanonicalName(ntPath);
  for (int depth = 0; depth < 8; ++depth) {
    auto d = gDeviceNames.find(key);
    if (d != gDeviceNames.end()) {
      ReferenceDevice(d->second);
      return d->second;
    }
    auto l = gLinks.find(key);
    if (l == gLinks.end()) return nullptr;
    key = CanonicalName(l->second.target);
  }
  return nullptr;
}

std::vector<NameEntry> ListNames() {
  std::lock_guard<std::mutex> hold(gLock);
  std::vector<NameEntry> out;
  for (auto& [name, device] : gDeviceNames) out.push_back({Narrow(device->name), {}});
  for (auto& [key, link] : gLinks) out.push_back({Narrow(link.name), Narrow(link.target)});
  return out;
}

}  // namespace platform::io

using namespace platform::io;

NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING symbolicLinkName, PUNICODE_STRING deviceName) {
  if (!symbolicLinkName || !deviceName || !symbolicLinkName->Buffer || !deviceName->Buffer)
    return STATUS_INVALID_PARAMETER;
  const std::u16string given = FromUnicodeString(symbolicLinkName);
  std::u16string link = CanonicalName(given);
  std::u16string target = FromUnicodeString(deviceName);
  // The name as created, with its prefix spelt as "\??\".
  const std::u16string dos = u"\\??\\";
  std::u16string shown = link.compare(0, 4, dos) == 0 ? dos + given.substr(given.size() - (link.size() - 4)) : given;
  if (link.empty() || link[0] != u'\\' || target.empty()) return STATUS_OBJECT_NAME_INVALID;
  std::lock_guard<std::mutex> hold(gLock);
  if (gLinks.count(link) || gDeviceNames.count(link)) return STATUS_OBJECT_NAME_COLLISION;
  gLinks[link] = Link{shown, target};
  return STATUS_SUCCESS;
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING symbolicLinkName) {
  if (!symbolicLinkName || !symbolicLinkName->Buffer) return STATUS_INVALID_PARAMETER;
  std::lock_guard<std::mutex> hold(gLock);
  return gLinks.erase(CanonicalName(FromUnicodeString(symbolicLinkName))) ? STATUS_SUCCESS
                                                                          : STATUS_OBJECT_NAME_NOT_FOUND;
}
