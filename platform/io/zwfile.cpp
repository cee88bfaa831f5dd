// The Zw file routines over Linux files, and the path table.
#include "platform/io/zwfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/io/internal.h"

namespace platform::io::files {
namespace {

struct Entry {
  std::u16string windows;  // canonical (upper case)
  std::string linux;
};
std::mutex gLock;
std::vector<Entry> gTable;
bool gDefaults = false;

std::u16string Upper(const std::u16string& s) {
  std::u16string out = s;
  for (auto& c : out)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  return out;
}

void AddDefaultsLocked() {
  if (gDefaults) return;
  gDefaults = true;
  gTable.push_back({Upper(u"\\??\\C:\\Windows\\system32\\drivers\\etc\\hosts"), "/etc/hosts"});
}

}  // namespace

void MapPath(const std::string& windowsPath, const std::string& linuxPath) {
  std::lock_guard<std::mutex> hold(gLock);
  AddDefaultsLocked();
  std::u16string key = CanonicalName(Widen(windowsPath));
  for (auto& e : gTable)
    if (e.windows == key) {
      e.linux = linuxPath;
      return;
    }
  gTable.push_back({key, linuxPath});
}

void ResetPathMap() {
  std::lock_guard<std::mutex> hold(gLock);
  gTable.clear();
  gDefaults = false;
}

std::string Translate(const std::u16string& windowsPath) {
  // The canonical name differs from the path only in its prefix and letter
  // case, so the path's tail is taken by length.
  const std::u16string key = CanonicalName(windowsPath);
  // "\??\/absolute/path": the Linux file itself.
  if (key.size() > 5 && key.compare(0, 5, u"\\??\\/") == 0) {
    std::string path = Narrow(windowsPath.substr(windowsPath.size() - (key.size() - 4)));
    if (path.find("/../") != std::string::npos || (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0))
      return {};
    return path;
  }
  std::lock_guard<std::mutex> hold(gLock);
  AddDefaultsLocked();
  for (const auto& e : gTable) {
    if (e.windows == key) return e.linux;
    if (!e.windows.empty() && e.windows.back() == u'\\' && key.size() > e.windows.size() &&
        key.compare(0, e.windows.size(), e.windows) == 0) {
      std::string rest = Narrow(windowsPath.substr(windowsPath.size() - (key.size() - e.windows.size())));
      for (auto& c : rest)
        if (c == '\\') c = '/';
      if (rest == ".." || rest.rfind("../", 0) == 0 || rest.find("/../") != std::string::npos ||
          (rest.size() >= 3 && rest.compare(rest.size() - 3, 3, "/..") == 0))
        return {};
      return e.linux + rest;
    }
  }
  return {};
}

}  // namespace platform::io::files

namespace {

// A file opened by ZwCreateFile; its handle is a kernel handle.
struct ZwFileBody {
  int fd;
};

class ZwFile : public ObObject {
 public:
  explicit ZwFile(int fd) : ObObject(*IoFileObjectType, &body_), body_{fd} {}
  ~ZwFile() override {
    if (body_.fd >= 0) close(body_.fd);
  }
  int fd() const { return body_.fd; }

 private:
  ZwFileBody body_;
};

NTSTATUS FromErrno(int e) {
  switch (e) {
    case ENOENT: return STATUS_OBJECT_NAME_NOT_FOUND;
    case ENOTDIR: return STATUS_OBJECT_PATH_NOT_FOUND;
    case EACCES: case EPERM: case EROFS: return STATUS_ACCESS_DENIED;
    case EEXIST: return STATUS_OBJECT_NAME_COLLISION;
    case EISDIR: return STATUS_FILE_IS_A_DIRECTORY;
    case ENOMEM: return STATUS_INSUFFICIENT_RESOURCES;
    default: return STATUS_UNSUCCESSFUL;
  }
}

LONGLONG ToSystemTime(const timespec& t) {
  return static_cast<LONGLONG>(t.tv_sec) * 10000000 + t.tv_nsec / 100 + 116444736000000000LL;
}

// A referenced ZwFile for a handle, or null.
ZwFile* Lookup(HANDLE h) {
  ObObject* o = ObLookupHandle(h, *IoFileObjectType);
  if (!o) return nullptr;
  auto* f = dynamic_cast<ZwFile*>(o);
  if (!f) o->Dereference();
  return f;
}

}  // namespace

NTSTATUS ZwCreateFile(PHANDLE fileHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes,
                      PIO_STATUS_BLOCK ioStatusBlock, PLARGE_INTEGER allocationSize, ULONG fileAttributes,
                      ULONG shareAccess, ULONG createDisposition, ULONG createOptions, PVOID eaBuffer,
                      ULONG eaLength) {
  (void)allocationSize;
  (void)fileAttributes;
  (void)shareAccess;
  (void)eaBuffer;
  (void)eaLength;
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) PlatformBugCheck("ZwCreateFile above PASSIVE_LEVEL");
  if (!fileHandle || !objectAttributes || !objectAttributes->ObjectName || !ioStatusBlock)
    return STATUS_INVALID_PARAMETER;
  *fileHandle = nullptr;
  if (objectAttributes->RootDirectory) return STATUS_INVALID_PARAMETER;
  std::string path = platform::io::files::Translate(platform::io::FromUnicodeString(objectAttributes->ObjectName));
  if (path.empty()) {
    ioStatusBlock->Status = STATUS_OBJECT_PATH_NOT_FOUND;
    ioStatusBlock->Information = 0;
    return STATUS_OBJECT_PATH_NOT_FOUND;
  }
  const bool wantsWrite = desiredAccess & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA);
  int flags = O_CLOEXEC | (wantsWrite ? O_RDWR : O_RDONLY);
  switch (createDisposition) {
    case FILE_OPEN: break;
    case FILE_CREATE: flags |= O_CREAT | O_EXCL; break;
    case FILE_OPEN_IF: flags |= O_CREAT; break;
    case FILE_OVERWRITE: flags |= O_TRUNC; break;
    case FILE_OVERWRITE_IF: case FILE_SUPERSEDE: flags |= O_CREAT | O_TRUNC; break;
    default: return STATUS_INVALID_PARAMETER;
  }
  if (createOptions & FILE_DIRECTORY_FILE) flags |= O_DIRECTORY;
  const bool existed = access(path.c_str(), F_OK) == 0;
  int fd = open(path.c_str(), flags, 0644);
  if (fd < 0) {
    NTSTATUS s = FromErrno(errno);
    ioStatusBlock->Status = s;
    ioStatusBlock->Information = 0;
    return s;
  }
  struct stat st {};
  if ((createOptions & FILE_NON_DIRECTORY_FILE) && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    close(fd);
    ioStatusBlock->Status = STATUS_FILE_IS_A_DIRECTORY;
    ioStatusBlock->Information = 0;
    return STATUS_FILE_IS_A_DIRECTORY;
  }
  auto* file = new ZwFile(fd);
  *fileHandle = ObInsertHandle(file);
  file->Dereference();  // the handle holds it now
  ioStatusBlock->Status = STATUS_SUCCESS;
  ioStatusBlock->Information = existed ? ((flags & O_TRUNC) ? FILE_OVERWRITTEN : FILE_OPENED) : FILE_CREATED;
  return STATUS_SUCCESS;
}

NTSTATUS ZwReadFile(HANDLE fileHandle, HANDLE event, PIO_APC_ROUTINE apcRoutine, PVOID apcContext,
                    PIO_STATUS_BLOCK ioStatusBlock, PVOID buffer, ULONG length, PLARGE_INTEGER byteOffset,
                    ULONG* key) {
  (void)event;
  (void)apcRoutine;
  (void)apcContext;
  (void)key;
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) PlatformBugCheck("ZwReadFile above PASSIVE_LEVEL");
  if (!ioStatusBlock || (!buffer && length)) return STATUS_INVALID_PARAMETER;
  ZwFile* f = Lookup(fileHandle);
  if (!f) return STATUS_INVALID_HANDLE;
  ssize_t n = byteOffset && byteOffset->QuadPart >= 0 ? pread(f->fd(), buffer, length, byteOffset->QuadPart)
                                                      : read(f->fd(), buffer, length);
  NTSTATUS status = n < 0 ? FromErrno(errno) : (n == 0 && length ? STATUS_END_OF_FILE : STATUS_SUCCESS);
  f->Dereference();
  ioStatusBlock->Status = status;
  ioStatusBlock->Information = n > 0 ? static_cast<ULONG_PTR>(n) : 0;
  return status;
}

NTSTATUS ZwQueryInformationFile(HANDLE fileHandle, PIO_STATUS_BLOCK ioStatusBlock, PVOID fileInformation,
                                ULONG length, FILE_INFORMATION_CLASS fileInformationClass) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) PlatformBugCheck("ZwQueryInformationFile above PASSIVE_LEVEL");
  if (!ioStatusBlock || !fileInformation) return STATUS_INVALID_PARAMETER;
  ZwFile* f = Lookup(fileHandle);
  if (!f) return STATUS_INVALID_HANDLE;
  struct stat st {};
  NTSTATUS status = STATUS_SUCCESS;
  ULONG_PTR information = 0;
  if (fstat(f->fd(), &st) != 0) {
    status = FromErrno(errno);
  } else if (fileInformationClass == FileBasicInformation) {
    if (length < sizeof(FILE_BASIC_INFORMATION)) {
      status = STATUS_INFO_LENGTH_MISMATCH;
    } else {
      FILE_BASIC_INFORMATION b{};
      b.CreationTime.QuadPart = ToSystemTime(st.st_mtim);
      b.LastAccessTime.QuadPart = ToSystemTime(st.st_atim);
      b.LastWriteTime.QuadPart = ToSystemTime(st.st_mtim);
      b.ChangeTime.QuadPart = ToSystemTime(st.st_ctim);
      b.FileAttributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
      std::memcpy(fileInformation, &b, sizeof b);
      information = sizeof b;
    }
  } else if (fileInformationClass == FileStandardInformation) {
    if (length < sizeof(FILE_STANDARD_INFORMATION)) {
      status = STATUS_INFO_LENGTH_MISMATCH;
    } else {
      FILE_STANDARD_INFORMATION s{};
      s.AllocationSize.QuadPart = static_cast<LONGLONG>(st.st_blocks) * 512;
      s.EndOfFile.QuadPart = st.st_size;
      s.NumberOfLinks = static_cast<ULONG>(st.st_nlink);
      s.Directory = S_ISDIR(st.st_mode) ? TRUE : FALSE;
      std::memcpy(fileInformation, &s, sizeof s);
      information = sizeof s;
    }
  } else if (fileInformationClass == FilePositionInformation) {
    if (length < sizeof(FILE_POSITION_INFORMATION)) {
      status = STATUS_INFO_LENGTH_MISMATCH;
    } else {
      FILE_POSITION_INFORMATION p{};
      p.CurrentByteOffset.QuadPart = lseek(f->fd(), 0, SEEK_CUR);
      std::memcpy(fileInformation, &p, sizeof p);
      information = sizeof p;
    }
  } else {
    status = STATUS_INVALID_INFO_CLASS;
  }
  f->Dereference();
  ioStatusBlock->Status = status;
  ioStatusBlock->Information = information;
  return status;
}
