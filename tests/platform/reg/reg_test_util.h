// Small helpers for registry tests: counted strings and key handles.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ke/ob.h"
#include "platform/reg/host.h"
#include "platform/reg/registry.h"

namespace regtest {

// A counted string over a literal.
inline UNICODE_STRING Us(const char16_t* s) {
  UNICODE_STRING u;
  u.Buffer = const_cast<WCHAR*>(s);
  u.Length = static_cast<USHORT>(std::char_traits<char16_t>::length(s) * sizeof(WCHAR));
  u.MaximumLength = u.Length;
  return u;
}

// A counted string over a string the caller keeps alive.
inline UNICODE_STRING Us(const std::u16string& s) {
  UNICODE_STRING u;
  u.Buffer = const_cast<WCHAR*>(s.data());
  u.Length = static_cast<USHORT>(s.size() * sizeof(WCHAR));
  u.MaximumLength = u.Length;
  return u;
}

// A key handle closed at the end of its scope.
class Key {
 public:
  Key() = default;
  ~Key() { Close(); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HANDLE* operator&() { return &h_; }
  HANDLE get() const { return h_; }
  void Close() {
    if (h_) ZwClose(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

inline NTSTATUS Create(Key& key, const std::u16string& path, ULONG* disposition = nullptr, HANDLE root = nullptr,
                       ACCESS_MASK access = KEY_ALL_ACCESS, ULONG options = REG_OPTION_NON_VOLATILE) {
  key.Close();
  UNICODE_STRING name = Us(path);
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
  return ZwCreateKey(&key, access, &oa, 0, nullptr, options, disposition);
}

inline NTSTATUS Open(Key& key, const std::u16string& path, ACCESS_MASK access = KEY_ALL_ACCESS,
                     HANDLE root = nullptr) {
  key.Close();
  UNICODE_STRING name = Us(path);
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
  return ZwOpenKey(&key, access, &oa);
}

inline NTSTATUS Set(HANDLE key, const std::u16string& name, ULONG type, const std::vector<UCHAR>& data) {
  UNICODE_STRING n = Us(name);
  return ZwSetValueKey(key, &n, 0, type, const_cast<UCHAR*>(data.data()), static_cast<ULONG>(data.size()));
}

inline std::vector<UCHAR> Sz(const std::u16string& s) {
  std::vector<UCHAR> out;
  for (WCHAR c : s) {
    out.push_back(static_cast<UCHAR>(c & 0xFF));
    out.push_back(static_cast<UCHAR>(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

inline std::vector<UCHAR> Dword(ULONG v) {
  return {static_cast<UCHAR>(v), static_cast<UCHAR>(v >> 8), static_cast<UCHAR>(v >> 16),
          static_cast<UCHAR>(v >> 24)};
}

// Type and data of a value, or the failure status.
struct Read {
  NTSTATUS status;
  ULONG type = 0;
  std::vector<UCHAR> data;
};

inline Read Get(HANDLE key, const std::u16string& name) {
  UNICODE_STRING n = Us(name);
  ULONG need = 0;
  Read r;
  r.status = ZwQueryValueKey(key, &n, KeyValuePartialInformation, nullptr, 0, &need);
  if (r.status != STATUS_BUFFER_TOO_SMALL) return r;
  std::vector<UCHAR> buf(need);
  r.status = ZwQueryValueKey(key, &n, KeyValuePartialInformation, buf.data(), need, &need);
  if (r.status == STATUS_SUCCESS) {
    auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buf.data());
    r.type = info->Type;
    r.data.assign(info->Data, info->Data + info->DataLength);
  }
  return r;
}

// Every test starts from an empty \Registry\Machine and checks that it left
// no handle open.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::reg::Clear();
    handles_ = platform::ob::OpenHandleCount();
  }
  void TearDown() override { EXPECT_EQ(platform::ob::OpenHandleCount(), handles_); }

 private:
  SIZE_T handles_ = 0;
};

}  // namespace regtest
