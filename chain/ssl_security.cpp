// The TLS settings object of a pipe: reload from the registry, explicit
// flags, and the peer-certificate check with its subject patterns.
#include "chain/ssl_security.h"

#include <cstring>

#include "core/global_heaps.h"
#include "core/secure_wipe.h"

namespace {
constexpr SIZE_T kScratchSize = 8192;

char* CopyText(const char* text, SIZE_T length) {
  auto* copy = static_cast<char*>(HeapAllocate(sslHeap, length + 1));
  if (copy == nullptr) return nullptr;
  if (length > 0) std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}
}  // namespace

SSLSecurity::SSLSecurity() { Reset(nullptr, true); }

SSLSecurity::~SSLSecurity() {
  for (int i = 0; i < kSlots; ++i) FreeString(i);
}

void SSLSecurity::FreeString(int slot) {
  if (strings_[slot] == nullptr) return;
  if (slot == kCertificatePassword) SecureWipe(strings_[slot], std::strlen(strings_[slot]));
  HeapFree(sslHeap, strings_[slot]);
  strings_[slot] = nullptr;
}

bool SSLSecurity::SetString(int slot, const char* text, ULONG length) {
  if (slot < 0 || slot >= kSlots) return false;
  FreeString(slot);
  if (text == nullptr || length == kTextAbsent) return true;
  strings_[slot] = CopyText(text, length);
  return strings_[slot] != nullptr;
}

bool SSLSecurity::SetTLSEnabled(bool enabled) {
  enabled_ = enabled;
  enabledMark_ = true;
  return true;
}

bool SSLSecurity::SetProtocol(ULONG protocol) {
  protocol_ = protocol;
  protocolMark_ = true;
  return true;
}

bool SSLSecurity::Reset(const char* portName, bool clearEnabledMark) {
  auto* scratch = static_cast<char*>(HeapAllocate(sslHeap, kScratchSize));
  if (scratch == nullptr) return false;
  portName_ = portName != nullptr && portName[0] != '\0' ? portName : nullptr;
  if (clearEnabledMark) enabledMark_ = false;
  TLSSettings settings(portName_);
  ULONG v = 0;
  if (!enabledMark_ && settings.GetTLSEnabled(&v)) enabled_ = v != 0;
  if (!protocolMark_ && settings.GetProtocol(&v)) protocol_ = v;
  if (settings.GetMinKeyLength(&v)) minKeyLength_ = v;
  if (settings.GetMaxKeyLength(&v)) maxKeyLength_ = v;
  if (settings.GetCipherSet(&v)) cipherSet_ = v;
  if (settings.GetRequireValidatedCertificate(&v)) requireValidated_ = (v & 0xFF) != 0;
  ULONG length = kScratchSize;
  settings.GetCAPath(scratch, &length);
  SetString(kCAPath, scratch, length);
  for (int i = 0; i < kFields; ++i) {
    length = kScratchSize;
    settings.GetCertSubjectField(i, scratch, &length);
    SetString(kSubject0 + i, scratch, length);
  }
  ULONG certificateEnabled = 0;
  settings.GetCertificateEnabled(&certificateEnabled);
  if ((certificateEnabled & 0xFF) != 0) {
    length = kScratchSize;
    settings.GetCertificatePath(scratch, &length);
    SetString(kCertificatePath, scratch, length);
    FreeString(kCertificatePassword);
    length = kScratchSize;
    if (settings.GetCertificatePassword(scratch, &length) && length != kTextAbsent && length > 0) {
      char clear[kCertificatePasswordTextSize];
      if (TLSSettings::PasswordCrypto(false, scratch, clear, sizeof clear)) {
        SetString(kCertificatePassword, clear, ULONG(std::strlen(clear)));
      }
      SecureWipe(clear, sizeof clear);
    }
  } else {
    FreeString(kCertificatePath);
    FreeString(kCertificatePassword);
  }
  SecureWipe(scratch, kScratchSize);
  HeapFree(sslHeap, scratch);
  lastCheck_ = false;
  return true;
}

bool SSLSecurity::GetCertPassword(char* buffer, SIZE_T size) const {
  const char* password = strings_[kCertificatePassword];
  if (password == nullptr || buffer == nullptr) return false;
  SIZE_T n = std::strlen(password);
  if (n >= size) return false;
  std::memcpy(buffer, password, n + 1);
  return true;
}

namespace {
LONG CopyValidity(const char* text, LONG value, char* buffer, SIZE_T size) {
  if (buffer != nullptr && size > 0) {
    SIZE_T n = std::strlen(text);
    if (n > size - 1) n = size - 1;
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
  }
  return value;
}
}  // namespace

LONG SSLSecurity::GetNotBefore(char* buffer, SIZE_T size) const {
  return CopyValidity(notBeforeText_, notBefore_, buffer, size);
}
LONG SSLSecurity::GetNotAfter(char* buffer, SIZE_T size) const {
  return CopyValidity(notAfterText_, notAfter_, buffer, size);
}

bool SSLSecurity::MatchPattern(const char* pattern, const char* entry, const char* hostName,
                               const char* dottedAddress) {
  const char* p = pattern;
  const char* e = entry;
  while (*p != '\0' && *e != '\0') {
    if (p[0] == '%' && (p[1] == 'a' || p[1] == 'h')) {
      const char* insert = p[1] == 'a' ? dottedAddress : hostName;
      SIZE_T n = insert != nullptr ? std::strlen(insert) : 0;
      if (n > 0) {
        if (std::strncmp(e, insert, n) != 0) return false;
        e += n;
      }
      p += 2;
      continue;
    }
    if (*p != *e) return false;
    ++p;
    ++e;
  }
  return *p == '\0' && *e == '\0';
}

bool SSLSecurity::ValidateCertificate(const TlsCertificate* certificate, const char* hostName,
                                      const char* dottedAddress) {
  for (int i = 0; i < kFields; ++i) {
    FreeString(kPeerSubject0 + i);
    matched_[i] = false;
  }
  notBefore_ = notAfter_ = 0;
  notBeforeText_[0] = notAfterText_[0] = '\0';
  certificateInfo_ = false;
  lastCheck_ = false;
  if (certificate == nullptr) return false;
  bool all = true;
  for (int i = 0; i < kFields; ++i) {
    const char* entry = certificate->SubjectEntry(i);
    if (entry != nullptr) SetString(kPeerSubject0 + i, entry, ULONG(std::strlen(entry)));
    const char* pattern = strings_[kSubject0 + i];
    matched_[i] = pattern == nullptr || (entry != nullptr && MatchPattern(pattern, entry, hostName, dottedAddress));
    all = all && matched_[i];
  }
  CopyValidity(certificate->NotBeforeText() ? certificate->NotBeforeText() : "", 0, notBeforeText_,
               sizeof notBeforeText_);
  CopyValidity(certificate->NotAfterText() ? certificate->NotAfterText() : "", 0, notAfterText_, sizeof notAfterText_);
  notBefore_ = certificate->NotBefore();
  notAfter_ = certificate->NotAfter();
  certificateInfo_ = true;
  lastCheck_ = all;
  return all;
}

bool SSLSecurity::GetCipherString(char* out, SIZE_T size) const {
  return TLSSettings::BuildCipherList(minKeyLength_, maxKeyLength_, cipherSet_, out, size);
}

const TlsMethod* SSLSecurity::GetMethod(bool server) const { return TlsEngineMethod(protocol_, server); }
