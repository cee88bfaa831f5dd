// The settings routines over the registry. Every routine runs at
// PASSIVE_LEVEL (the registry and the paged "Registry" heap need it).
#include "core/registry_settings.h"

#include <cstddef>
#include <cstring>

#include "core/global_heaps.h"
#include "platform/ke/ob.h"
#include "platform/reg/registry.h"

const WCHAR* const globalKeyPath = u"\\Registry\\Machine\\Software\\WOW6432Node\\Zorvane\\Comstrand\\4.0";
const WCHAR* const portsKeyPath = u"\\Registry\\Machine\\Software\\WOW6432Node\\Zorvane\\Comstrand\\Ports";

namespace {

constexpr ACCESS_MASK kReadAccess = KEY_READ;                   // 0x20019
constexpr ACCESS_MASK kWriteAccess = KEY_READ | KEY_SET_VALUE;  // 0x2001B
constexpr SIZE_T kMaxNameChars = 0xFFFE / sizeof(WCHAR);        // what a counted string can hold
constexpr ULONG kPartialHeader = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);

// A block of the "Registry" heap, given back when the routine returns.
class RegistryBuffer {
 public:
  // No block for 0 bytes or more than 4 GB.
  explicit RegistryBuffer(ULONGLONG bytes)
      : p_(bytes != 0 && bytes <= MAXULONG ? HeapAllocate(registryHeap, bytes) : nullptr) {}
  ~RegistryBuffer() { HeapFree(registryHeap, p_); }
  RegistryBuffer(const RegistryBuffer&) = delete;
  RegistryBuffer& operator=(const RegistryBuffer&) = delete;
  template <typename T>
  T* As() const {
    return static_cast<T*>(p_);
  }

 private:
  PVOID p_;
};

WCHAR WidenChar(char c) { return static_cast<WCHAR>(static_cast<std::int16_t>(static_cast<signed char>(c))); }
char NarrowChar(WCHAR c) { return static_cast<char>(c & 0xFF); }

// A widened copy of a narrow text in a buffer of (length + 8) characters.
class WideText {
 public:
  explicit WideText(const char* text)
      : length_(text ? std::strlen(text) : 0), buffer_(text ? (length_ + 8) * sizeof(WCHAR) : 0) {
    WCHAR* w = buffer_.As<WCHAR>();
    if (!text || !w) return;
    for (SIZE_T i = 0; i < length_; ++i) w[i] = WidenChar(text[i]);
    w[length_] = 0;
    ok_ = true;
  }
  bool Ok() const { return ok_; }
  SIZE_T Length() const { return length_; }
  WCHAR* Get() const { return buffer_.As<WCHAR>(); }
  // As a counted string; false when it is too long for one.
  bool Counted(UNICODE_STRING* s) const {
    if (!ok_ || length_ > kMaxNameChars) return false;
    s->Buffer = Get();
    s->Length = static_cast<USHORT>(length_ * sizeof(WCHAR));
    s->MaximumLength = s->Length;
    return true;
  }

 private:
  SIZE_T length_;
  RegistryBuffer buffer_;
  bool ok_ = false;
};

// The key path of the global key or of one port's key.
class KeyPath {
 public:
  // The global key.
  KeyPath() : path_(globalKeyPath), length_(std::char_traits<WCHAR>::length(globalKeyPath)), buffer_(0) {}
  // The port's key: the ports key path, "\" and the port name, each copied
  // bounded to a buffer of (ports path + port name + 8) characters.
  explicit KeyPath(const char* portName)
      : path_(nullptr),
        length_(0),
        buffer_(portName ? (std::char_traits<WCHAR>::length(portsKeyPath) + std::strlen(portName) + 8) *
                               sizeof(WCHAR)
                         : 0) {
    WCHAR* w = buffer_.As<WCHAR>();
    if (!portName || !w) return;
    const SIZE_T capacity = std::char_traits<WCHAR>::length(portsKeyPath) + std::strlen(portName) + 8;
    auto append = [&](WCHAR c) {
      if (length_ + 1 < capacity) w[length_++] = c;
    };
    for (const WCHAR* p = portsKeyPath; *p; ++p) append(*p);
    append(u'\\');
    for (const char* p = portName; *p; ++p) append(WidenChar(*p));
    w[length_] = 0;
    path_ = w;
  }

  // Opens the key for reading, or (create) opens or creates it for writing.
  bool Open(bool create, HANDLE* key) const {
    if (!path_ || length_ > kMaxNameChars) return false;
    UNICODE_STRING name;
    name.Buffer = const_cast<WCHAR*>(path_);
    name.Length = static_cast<USHORT>(length_ * sizeof(WCHAR));
    name.MaximumLength = name.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    NTSTATUS status = create ? ZwCreateKey(key, kWriteAccess, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                           nullptr)
                             : ZwOpenKey(key, kReadAccess, &attributes);
    return NT_SUCCESS(status);
  }

 private:
  const WCHAR* path_;
  SIZE_T length_;
  RegistryBuffer buffer_;
};

class KeyHandle {
 public:
  KeyHandle() = default;
  ~KeyHandle() {
    if (handle_) ZwClose(handle_);
  }
  KeyHandle(const KeyHandle&) = delete;
  KeyHandle& operator=(const KeyHandle&) = delete;
  HANDLE* Out() { return &handle_; }
  HANDLE Get() const { return handle_; }

 private:
  HANDLE handle_ = nullptr;
};

// The default, at most size - 1 bytes of it with the rest of those bytes
// NUL, and a NUL in the last byte. Size is at least 1.
void CopyDefault(char* destination, ULONG size, const char* defaultValue) {
  std::strncpy(destination, defaultValue ? defaultValue : "", size - 1);
  destination[size - 1] = '\0';
}

bool ReadText(const KeyPath& path, const char* name, char* destination, ULONG size) {
  WideText wideName(name);
  UNICODE_STRING valueName;
  if (!wideName.Counted(&valueName)) return false;
  const ULONGLONG offer = (static_cast<ULONGLONG>(size) + 1) * sizeof(WCHAR);
  if (kPartialHeader + offer > MAXULONG) return false;
  const ULONG length = static_cast<ULONG>(kPartialHeader + offer);
  RegistryBuffer buffer(length);
  auto* info = buffer.As<KEY_VALUE_PARTIAL_INFORMATION>();
  if (!info) return false;
  KeyHandle key;
  if (!path.Open(false, key.Out())) return false;
  ULONG resultLength = 0;
  NTSTATUS status = ZwQueryValueKey(key.Get(), &valueName, KeyValuePartialInformation, info, length, &resultLength);
  if (status != STATUS_SUCCESS || info->Type != REG_SZ) return false;
  const UCHAR* data = info->Data;
  const SIZE_T stored = info->DataLength / sizeof(WCHAR);
  SIZE_T n = 0;
  for (; n < stored && n < size - 1; ++n) {
    WCHAR c;
    std::memcpy(&c, data + n * sizeof(WCHAR), sizeof c);
    if (c == 0) break;
    destination[n] = NarrowChar(c);
  }
  destination[n] = '\0';
  return true;
}

bool ReadString(const KeyPath& path, const char* name, char* destination, ULONG size, const char* defaultValue) {
  if (!destination || size == 0) return false;
  if (ReadText(path, name, destination, size)) return true;
  CopyDefault(destination, size, defaultValue);
  return false;
}

bool ReadDword(const KeyPath& path, const char* name, ULONG* value, ULONG defaultValue) {
  auto read = [&]() -> bool {
    WideText wideName(name);
    UNICODE_STRING valueName;
    if (!wideName.Counted(&valueName)) return false;
    const ULONG length = kPartialHeader + sizeof(ULONG);
    RegistryBuffer buffer(length);
    auto* info = buffer.As<KEY_VALUE_PARTIAL_INFORMATION>();
    if (!info) return false;
    KeyHandle key;
    if (!path.Open(false, key.Out())) return false;
    ULONG resultLength = 0;
    NTSTATUS status =
        ZwQueryValueKey(key.Get(), &valueName, KeyValuePartialInformation, info, length, &resultLength);
    if (status != STATUS_SUCCESS || info->Type != REG_DWORD || info->DataLength != sizeof(ULONG)) return false;
    std::memcpy(value, info->Data, sizeof(ULONG));
    return true;
  };
  if (!value) return false;
  if (read()) return true;
  *value = defaultValue;
  return false;
}

bool WriteString(const KeyPath& path, const char* name, const char* text) {
  WideText wideName(name);
  WideText wideText(text);
  UNICODE_STRING valueName;
  if (!wideName.Counted(&valueName) || !wideText.Ok()) return false;
  const ULONGLONG bytes = (static_cast<ULONGLONG>(wideText.Length()) + 1) * sizeof(WCHAR);
  if (bytes > MAXULONG) return false;
  KeyHandle key;
  if (!path.Open(true, key.Out())) return false;
  return NT_SUCCESS(
      ZwSetValueKey(key.Get(), &valueName, 0, REG_SZ, wideText.Get(), static_cast<ULONG>(bytes)));
}

bool DeleteValue(const KeyPath& path, const char* name) {
  WideText wideName(name);
  UNICODE_STRING valueName;
  if (!wideName.Counted(&valueName)) return false;
  KeyHandle key;
  if (!path.Open(true, key.Out())) return false;
  return NT_SUCCESS(ZwDeleteValueKey(key.Get(), &valueName));
}

}  // namespace

bool ReadGlobalDword(const char* name, ULONG* value, ULONG defaultValue) {
  return ReadDword(KeyPath(), name, value, defaultValue);
}

bool ReadGlobalString(const char* name, char* destination, ULONG size, const char* defaultValue) {
  return ReadString(KeyPath(), name, destination, size, defaultValue);
}

bool WriteGlobalString(const char* name, const char* text) { return WriteString(KeyPath(), name, text); }

bool DeleteGlobalValue(const char* name) { return DeleteValue(KeyPath(), name); }

bool ReadPortDword(const char* portName, const char* name, ULONG* value, ULONG defaultValue) {
  return ReadDword(KeyPath(portName), name, value, defaultValue);
}

bool ReadPortString(const char* portName, const char* name, char* destination, ULONG size,
                    const char* defaultValue) {
  return ReadString(KeyPath(portName), name, destination, size, defaultValue);
}

bool WritePortString(const char* portName, const char* name, const char* text) {
  return WriteString(KeyPath(portName), name, text);
}

bool DeletePortValue(const char* portName, const char* name) { return DeleteValue(KeyPath(portName), name); }
