#include "net/system_hosts_file.h"

#include "core/kernel_utils.h"
#include "net/tcpip_registry.h"
#include "platform/io/access.h"
#include "platform/io/zwfile.h"

namespace {
const char kWindowsNtKey[] = "\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion";
const char kHostsTail[] = "\\system32\\drivers\\etc\\hosts";
}  // namespace

SystemHostsFile::~SystemHostsFile() { DNSFree(path_); }

bool SystemHostsFile::BuildPath() {
  if (path_ != nullptr) return true;
  char root[257];
  HANDLE key = OpenSettingsKey(kWindowsNtKey);
  bool ok = key != nullptr && ReadSettingsText(key, "SystemRoot", root, sizeof root);
  CloseSettingsKey(key);
  if (!ok) return false;
  ULONG rootLength = 0;
  while (root[rootLength] != '\0') ++rootLength;
  ULONG capacity = rootLength + 64;
  auto* path = static_cast<WCHAR*>(DNSAlloc(sizeof(WCHAR) * (capacity + 1)));
  if (path == nullptr) return false;
  ULONG n = 0;
  auto append = [&](const char* text) {
    for (; *text != '\0' && n < capacity; ++text) path[n++] = WCHAR(UCHAR(*text));
  };
  if (rootLength >= 2 && root[1] == ':') append("\\??\\");
  append(root);
  append(kHostsTail);
  path[n] = 0;
  path_ = path;
  return true;
}

bool SystemHostsFile::Open(LONGLONG* changeTime) {
  if (!BuildPath()) return false;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, path_);
  NTSTATUS status = reader_.Open(&name, SYNCHRONIZE | FILE_READ_ATTRIBUTES | FILE_READ_DATA, FILE_ATTRIBUTE_NORMAL,
                                 FILE_SHARE_READ, FILE_OPEN,
                                 FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_ALERT | FILE_SEQUENTIAL_ONLY);
  if (!NT_SUCCESS(status)) return false;
  *changeTime = 0;  // unknown: reload
  FILE_BASIC_INFORMATION info{};
  IO_STATUS_BLOCK io{};
  if (NT_SUCCESS(ZwQueryInformationFile(reader_.Handle(), &io, &info, sizeof info, FileBasicInformation))) {
    LONGLONG time = info.ChangeTime.QuadPart != 0 ? info.ChangeTime.QuadPart : info.LastWriteTime.QuadPart;
    *changeTime = SystemTimeToUnixTime(time);
  }
  return true;
}

ULONG SystemHostsFile::ReadLine(char* buffer, ULONG maximum) {
  ULONG length = 0;
  reader_.ReadLine(buffer, maximum, &length, '\n');
  return length;
}

void SystemHostsFile::Close() { reader_.Close(); }
