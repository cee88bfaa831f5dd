// The TLS settings object that every TLS pipe embeds: the values that apply
// to the pipe's connection (reloaded from the registry by Reset, except the
// enabled flag and the protocol once a caller fixed them), and the results of
// the last peer-certificate check. Texts are copies from the "SSL " heap.
// Used on the connection's thread, PASSIVE_LEVEL.
#pragma once

#include "chain/tls_engine.h"
#include "chain/tls_settings.h"

class SSLSecurity {
 public:
  static constexpr int kFields = TLSSettings::kSubjectFields;

  SSLSecurity();
  virtual ~SSLSecurity();
  SSLSecurity(const SSLSecurity&) = delete;
  SSLSecurity& operator=(const SSLSecurity&) = delete;

  // Reloads every value without an explicit mark from portName's key (null
  // or empty: global values); clearEnabledMark forgets SetTLSEnabled. False,
  // with nothing changed, when the scratch buffer cannot be had.
  bool Reset(const char* portName, bool clearEnabledMark);
  bool SetTLSEnabled(bool enabled);
  bool SetProtocol(ULONG protocol);
  void SetLastCipher(const char* name) { lastCipher_ = name; }
  void SetLastCipherStrength(LONG bits) { lastCipherStrength_ = bits; }

  // The clear certificate password when set and shorter than size.
  bool GetCertPassword(char* buffer, SIZE_T size) const;
  LONG GetNotBefore(char* buffer, SIZE_T size) const;
  LONG GetNotAfter(char* buffer, SIZE_T size) const;
  // Null certificate: forgets the last check and returns false.
  bool ValidateCertificate(const TlsCertificate* certificate, const char* hostName, const char* dottedAddress);
  static bool MatchPattern(const char* pattern, const char* entry, const char* hostName, const char* dottedAddress);
  bool GetCipherString(char* out, SIZE_T size) const;
  // The engine's method table for the protocol and role (none here).
  const TlsMethod* GetMethod(bool server) const;

  // Slots of SetString.
  enum Slot : int { kCAPath = 0, kSubject0 = 1, kPeerSubject0 = kSubject0 + kFields, kCertificatePath = kPeerSubject0 + kFields,
                    kCertificatePassword, kSlots };
  bool SetString(int slot, const char* text, ULONG length);

  bool TLSEnabled() const { return enabled_; }
  ULONG Protocol() const { return protocol_; }
  ULONG MinKeyLength() const { return minKeyLength_; }
  ULONG MaxKeyLength() const { return maxKeyLength_; }
  ULONG CipherSet() const { return cipherSet_; }
  bool RequireValidatedCertificate() const { return requireValidated_; }
  const char* PortName() const { return portName_; }
  const char* CAPath() const { return strings_[kCAPath]; }
  const char* SubjectPattern(int field) const { return strings_[kSubject0 + field]; }
  const char* PeerSubject(int field) const { return strings_[kPeerSubject0 + field]; }
  bool FieldMatched(int field) const { return matched_[field]; }
  const char* CertificatePath() const { return strings_[kCertificatePath]; }
  bool HasCertificatePassword() const { return strings_[kCertificatePassword] != nullptr; }
  const char* LastCipher() const { return lastCipher_; }
  LONG LastCipherStrength() const { return lastCipherStrength_; }
  bool LastCheckResult() const { return lastCheck_; }
  bool CertificateInformationPresent() const { return certificateInfo_; }

 private:
  void FreeString(int slot);

  const char* portName_ = nullptr;  // the caller's text, not copied
  bool enabled_ = false, enabledMark_ = false;
  ULONG protocol_ = 0;
  bool protocolMark_ = false;
  ULONG minKeyLength_ = 0;
  ULONG maxKeyLength_ = 0;
  ULONG cipherSet_ = 0;
  const char* lastCipher_ = nullptr;
  LONG lastCipherStrength_ = 0;
  bool requireValidated_ = false;
  char* strings_[kSlots] = {};
  bool matched_[kFields] = {};
  LONG notBefore_ = 0, notAfter_ = 0;
  char notBeforeText_[64] = {};
  char notAfterText_[64] = {};
  bool lastCheck_ = false;
  bool certificateInfo_ = false;
};
