// The TLS certificate password: enciphered for storage under the stored-secret
// key, kept in the registry or (unpersisted) only in a memory copy, and the
// password test of a certificate file. PASSIVE_LEVEL.
#include <cstring>

#include "chain/ssl_library.h"
#include "chain/tls_engine.h"
#include "chain/tls_settings.h"
#include "core/global_heaps.h"
#include "core/kernel_utils.h"
#include "core/registry_settings.h"
#include "core/secret_cipher.h"
#include "core/secure_wipe.h"
#include "core/stored_secret_key.h"
#include "platform/io/access.h"
#include "platform/io/zwfile.h"
#include "platform/ke/ob.h"
#include "platform/ke/rtl.h"

namespace {

constexpr char kPasswordValue[] = "TLSCertificatePassword";
constexpr int kBlockSize = 128;    // the enciphered block: the text, its NUL and random filler
constexpr int kDecipherRoom = 160;  // deciphered bytes accepted from a stored text

// The memory copy of an unpersisted password (enciphered), under its lock.
char memoryCopy[kCertificatePasswordTextSize] = {};
SpinLock memoryCopyLock;

void SetMemoryCopy(const char* text) {
  memoryCopyLock.Lock();
  SIZE_T n = text != nullptr ? std::strlen(text) : 0;
  if (n > sizeof memoryCopy - 1) n = sizeof memoryCopy - 1;
  SecureWipe(memoryCopy, sizeof memoryCopy);
  if (n > 0) std::memcpy(memoryCopy, text, n);
  memoryCopyLock.Unlock();
}

}  // namespace

bool TLSSettings::PasswordCrypto(bool encrypt, const char* text, char* out, SIZE_T outSize) {
  if (text == nullptr || out == nullptr) return false;
  UCHAR key[kStoredSecretKeyBytes];
  ReadStoredSecretKey(key);
  bool ok = false;
  if (encrypt) {
    SIZE_T length = std::strlen(text);
    if (length <= kBlockSize - 1 && outSize >= SIZE_T(ZVEncryptTextRoom(kBlockSize))) {
      int workSize = kBlockSize + ZVCRYPT_SLACK;
      auto* work = static_cast<UCHAR*>(HeapAllocate(registryHeap, SIZE_T(workSize)));
      if (work != nullptr) {
        std::memcpy(work, text, length + 1);
        GetRandomBytes(work + length + 1, ULONG(kBlockSize - length - 1));
        ok = ZVEncrypt(int(sizeof key), key, kBlockSize, work, workSize, nullptr, int(outSize), out) > 0;
        SecureWipe(work, SIZE_T(workSize));
        HeapFree(registryHeap, work);
      }
    }
  } else {
    // A stored text longer than what deciphers into the work room is refused
    // rather than written past it.
    int inputLength = int(std::strlen(text));
    int decoded = inputLength / 4 * 3;
    if (inputLength > 0 && decoded <= kDecipherRoom && outSize > 0) {
      int workSize = inputLength + 1 + kDecipherRoom + decoded + 1;
      auto* work = static_cast<UCHAR*>(HeapAllocate(registryHeap, SIZE_T(workSize)));
      if (work != nullptr) {
        UCHAR* input = work;
        UCHAR* plain = work + inputLength + 1;
        UCHAR* decode = plain + kDecipherRoom;
        std::memcpy(input, text, SIZE_T(inputLength) + 1);
        int n = ZVDecrypt(int(sizeof key), key, inputLength, input, inputLength + 1, plain, decoded + 1, decode);
        if (n > 0) {
          SIZE_T limit = outSize - 1 < SIZE_T(kBlockSize - 1) ? outSize - 1 : SIZE_T(kBlockSize - 1);
          if (SIZE_T(n) < limit) limit = SIZE_T(n);
          SIZE_T i = 0;
          for (; i < limit && plain[i] != '\0'; ++i) out[i] = char(plain[i]);
          out[i] = '\0';
          ok = true;
        }
        SecureWipe(work, SIZE_T(workSize));
        HeapFree(registryHeap, work);
      }
    }
  }
  SecureWipe(key, sizeof key);
  return ok;
}

bool TLSSettings::GetCertificatePassword(char* text, ULONG* length) {
  ULONG size = *length;
  if (text == nullptr || size == 0) {
    *length = kTextAbsent;
    return false;
  }
  memoryCopyLock.Lock();
  bool fromMemory = memoryCopy[0] != '\0';
  if (fromMemory) {
    SIZE_T n = std::strlen(memoryCopy);
    if (n > size - 1) n = size - 1;
    std::memcpy(text, memoryCopy, n);
    text[n] = '\0';
    *length = ULONG(n);
  }
  memoryCopyLock.Unlock();
  if (fromMemory) return true;
  return String(kPasswordValue, text, length);
}

bool TLSSettings::SetCertificatePassword(const char* password, bool persist) {
  if (password == nullptr || password[0] == '\0') {
    SetMemoryCopy(nullptr);
    return portName_ != nullptr ? DeletePortValue(portName_, kPasswordValue) : DeleteGlobalValue(kPasswordValue);
  }
  if (std::strlen(password) > kBlockSize - 1) return false;
  char enciphered[kCertificatePasswordTextSize];
  if (!PasswordCrypto(true, password, enciphered, sizeof enciphered)) return false;
  SetMemoryCopy(enciphered);
  const char* stored = persist ? enciphered : "";
  bool written = portName_ != nullptr ? WritePortString(portName_, kPasswordValue, stored)
                                      : WriteGlobalString(kPasswordValue, stored);
  if (persist) SetMemoryCopy(nullptr);
  return written;
}

int TLSSettings::FileExists(const char* path) {
  if (path == nullptr) return -1;
  SIZE_T n = std::strlen(path);
  SIZE_T total = n + 4;
  if (total > 0x7FFF) return -1;
  auto* wide = static_cast<WCHAR*>(HeapAllocate(registryHeap, (total + 1) * sizeof(WCHAR)));
  if (wide == nullptr) return -1;
  const char prefix[] = "\\??\\";
  for (SIZE_T i = 0; i < 4; ++i) wide[i] = WCHAR(prefix[i]);
  for (SIZE_T i = 0; i < n; ++i) wide[4 + i] = WCHAR(UCHAR(path[i]));
  wide[total] = 0;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, wide);
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE file = nullptr;
  NTSTATUS status = ZwCreateFile(&file, GENERIC_READ, &oa, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                                 FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  HeapFree(registryHeap, wide);
  if (!NT_SUCCESS(status)) return -1;
  ZwClose(file);
  return 0;
}

int TLSSettings::TestServerCertificatePassword(const char* path, const char* password) {
  if (FileExists(path) != 0) return 1;
  SSLLibraryLock lock;
  TlsContext* context = TlsEngineNewContext(TlsEngineDefaultMethod());
  if (context == nullptr) return 3;
  // A context would load the certificate and its key with the password here.
  TlsEngineFreeContext(context);
  return 2;
}
