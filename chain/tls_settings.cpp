// Lookups of the TLS values: the port's key first, then the global key,
// then the default.
#include "chain/tls_settings.h"

#include <cstring>

#include "core/global_heaps.h"
#include "core/registry_settings.h"

const char* const kTLSSubjectFieldValues[TLSSettings::kSubjectFields] = {
    "TLSCertCountry",    "TLSCertState",      "TLSCertLocality",     "TLSCertOrganization",
    "TLSCertOrganizationalUnit", "TLSCertCommonName", "TLSCertEmailAddress"};

TLSSettings::TLSSettings(const char* portName) {
  if (portName != nullptr && portName[0] != '\0') {
    SIZE_T n = std::strlen(portName) + 1;
    portName_ = static_cast<char*>(HeapAllocate(registryHeap, n));
    if (portName_ != nullptr) std::memcpy(portName_, portName, n);
  }
}

TLSSettings::~TLSSettings() { HeapFree(registryHeap, portName_); }

bool TLSSettings::Dword(const char* name, bool portOnly, ULONG* value, ULONG defaultValue) {
  if (portName_ != nullptr) {
    if (ReadPortDword(portName_, name, value, defaultValue)) return true;
    if (portOnly) return true;
  }
  ReadGlobalDword(name, value, defaultValue);
  return true;
}

bool TLSSettings::GetTLSEnabled(ULONG* v) { return Dword("TLSEnabled", true, v, 0); }
bool TLSSettings::GetProtocol(ULONG* v) { return Dword("TLSProtocol", false, v, 0); }
bool TLSSettings::GetMinKeyLength(ULONG* v) { return Dword("TLSMinKeyLength", false, v, 40); }
bool TLSSettings::GetMaxKeyLength(ULONG* v) { return Dword("TLSMaxKeyLength", false, v, 0x7fffffff); }
bool TLSSettings::GetCipherSet(ULONG* v) { return Dword("TLSCipherSet", false, v, 31); }
bool TLSSettings::GetRequireValidatedCertificate(ULONG* v) {
  return Dword("TLSRequireValidatedCertificateEnabled", false, v, 0);
}
bool TLSSettings::GetCertificateEnabled(ULONG* v) { return Dword("TLSCertificateEnabled", false, v, 0); }

bool TLSSettings::GlobalString(const char* name, char* text, ULONG* length) {
  if (ReadGlobalString(name, text, *length, "")) {
    *length = ULONG(std::strlen(text));
    return true;
  }
  return false;
}

bool TLSSettings::String(const char* name, char* text, ULONG* length) {
  ULONG size = *length;
  if (text == nullptr || size == 0) {
    *length = kTextAbsent;
    return false;
  }
  if (portName_ != nullptr && ReadPortString(portName_, name, text, size, "")) {
    *length = ULONG(std::strlen(text));
    return true;
  }
  if (GlobalString(name, text, length)) return true;
  text[0] = '\0';
  *length = kTextAbsent;
  return false;
}

bool TLSSettings::LookupCAPath(char* text, ULONG* length, bool* fromDefault) {
  ULONG size = *length;
  if (fromDefault != nullptr) *fromDefault = false;
  if (String("TLSCAPath", text, length)) return true;
  *length = size;
  if (size > 0 && text != nullptr && GlobalString("TLSDefaultCAPath", text, length)) {
    if (fromDefault != nullptr) *fromDefault = true;
    return true;
  }
  if (text != nullptr && size > 0) text[0] = '\0';
  *length = kTextAbsent;
  return false;
}

bool TLSSettings::GetCAPath(char* text, ULONG* length) { return LookupCAPath(text, length, nullptr); }

bool TLSSettings::GetCertSubjectField(int index, char* text, ULONG* length) {
  if (index < 0 || index >= kSubjectFields) {
    *length = kTextAbsent;
    return false;
  }
  String(kTLSSubjectFieldValues[index], text, length);
  return true;
}

bool TLSSettings::GetCertificatePath(char* text, ULONG* length) {
  ULONG size = *length;
  if (String("TLSCertificatePath", text, length)) return true;
  *length = size;
  if (size > 0 && text != nullptr && GlobalString("TLSDefaultCertificatePath", text, length)) return true;
  if (text != nullptr && size > 0) text[0] = '\0';
  *length = kTextAbsent;
  return false;
}
