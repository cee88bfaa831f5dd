// The TLS settings of a connection: per-port values with a global fallback
// (one TLSSettings object per lookup), the cipher-list builder, and the
// stored certificate password (enciphered in the registry, and optionally
// only in memory until the driver unloads). PASSIVE_LEVEL throughout.
#pragma once

#include "platform/ke/ntdef.h"

// Length reported for a text that is absent (an empty text is present with 0).
inline constexpr ULONG kTextAbsent = 0x80000000u;
// Room for the enciphered certificate password, NUL included.
inline constexpr SIZE_T kCertificatePasswordTextSize = 217;

class TLSSettings {
 public:
  static constexpr int kSubjectFields = 7;

  // portName null or empty: global values only.
  explicit TLSSettings(const char* portName = nullptr);
  ~TLSSettings();
  TLSSettings(const TLSSettings&) = delete;
  TLSSettings& operator=(const TLSSettings&) = delete;

  bool GetTLSEnabled(ULONG* value);
  bool GetProtocol(ULONG* value);
  bool GetMinKeyLength(ULONG* value);
  bool GetMaxKeyLength(ULONG* value);
  bool GetCipherSet(ULONG* value);
  bool GetRequireValidatedCertificate(ULONG* value);
  bool GetCertificateEnabled(ULONG* value);

  // Text lookups: *length is the buffer size on entry, the text's length (or
  // kTextAbsent) on return.
  bool GetCAPath(char* text, ULONG* length);
  bool LookupCAPath(char* text, ULONG* length, bool* fromDefault);
  bool GetCertSubjectField(int index, char* text, ULONG* length);
  bool GetCertificatePath(char* text, ULONG* length);
  // The enciphered password: the memory copy when set, else the registry.
  bool GetCertificatePassword(char* text, ULONG* length);
  bool SetCertificatePassword(const char* password, bool persist);

  // 0 loads, 1 no such file, 2 the certificate or key does not load, 3 no
  // TLS context can be made.
  static int TestServerCertificatePassword(const char* path, const char* password);
  // Enciphers a password of at most 127 characters into out (outSize >= 216),
  // or deciphers a stored text into out (outSize >= 128).
  static bool PasswordCrypto(bool encrypt, const char* text, char* out, SIZE_T outSize);
  static bool BuildCipherList(ULONG minKeyLength, ULONG maxKeyLength, ULONG cipherSet, char* out, SIZE_T size);
  // 0 when "\??\" + path opens for reading, else -1.
  static int FileExists(const char* path);

  const char* PortName() const { return portName_; }

 private:
  bool Dword(const char* name, bool portOnly, ULONG* value, ULONG defaultValue);
  // Port then global; true when found.
  bool String(const char* name, char* text, ULONG* length);
  bool GlobalString(const char* name, char* text, ULONG* length);

  char* portName_ = nullptr;
};

// The control device's cipher-name listing: false with an empty output in
// this system, whose TLS engine offers no method table.
bool ListCipherNames(ULONG minKeyLength, ULONG maxKeyLength, ULONG cipherSet, char* out, SIZE_T size);

// The subject field value names, in field order.
extern const char* const kTLSSubjectFieldValues[TLSSettings::kSubjectFields];
