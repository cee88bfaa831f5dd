#include "control/tls_settings_request.h"

#include <cstring>

#include "chain/tls_settings.h"
#include "control/caller_rights.h"
#include "core/secure_wipe.h"

namespace {

// Request layout: op at 4, result at 12, the op's fields from 16.
constexpr ULONG kOp = 4;
constexpr ULONG kResult = 12;

ULONG Get32(const UCHAR* p) {
  ULONG v;
  std::memcpy(&v, p, 4);
  return v;
}
void Put32(UCHAR* p, ULONG v) { std::memcpy(p, &v, 4); }

// A text the caller gets back: the bytes after its end are cleared, so
// that nothing the work left behind (a cipher's padding, a scratch copy)
// travels with it.
template <SIZE_T N>
void EndText(char (&text)[N]) {
  SIZE_T n = 0;
  while (n < N && text[n] != 0) ++n;
  std::memset(text + n, 0, N - n);
}

// A text field of the caller's, always terminated in the copy.
template <SIZE_T N>
void CopyText(char (&out)[N], const UCHAR* field, ULONG size) {
  ULONG n = 0;
  while (n < size && n + 1 < N && field[n] != 0) ++n;
  std::memcpy(out, field, n);
  out[n] = '\0';
}

}  // namespace

NTSTATUS TlsSettingsRequest::Handle(PIRP irp) {
  auto* b = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
  switch (Get32(b + kOp)) {
    case 0: {  // the cipher names of a key-length range and cipher set
      char names[1024] = {};
      ListCipherNames(Get32(b + 12), Get32(b + 16), Get32(b + 20), names, sizeof names);
      EndText(names);
      std::memcpy(b + 24, names, sizeof names);
      return STATUS_SUCCESS;
    }
    case 1: {  // a password enciphered for storage, or a stored one deciphered
      const bool encrypt = Get32(b + 16) != 0;
      if (!encrypt) {
        NTSTATUS rights = RequireAdministrator(irp);
        if (!NT_SUCCESS(rights)) return rights;
      }
      char text[218], out[219] = {};
      CopyText(text, b + 20, 217);
      bool ok = TLSSettings::PasswordCrypto(encrypt, text, out, sizeof out);
      EndText(out);
      std::memcpy(b + 237, out, sizeof out);
      SecureWipe(text, sizeof text);
      SecureWipe(out, sizeof out);
      Put32(b + kResult, ok ? 1 : 0);
      return STATUS_SUCCESS;
    }
    case 2: {  // the certificate password, stored or kept in memory
      NTSTATUS rights = RequireAdministrator(irp);
      if (!NT_SUCCESS(rights)) return rights;
      char password[129];
      CopyText(password, b + 20, 128);
      TLSSettings settings;
      bool ok = settings.SetCertificatePassword(password, Get32(b + 16) != 0);
      SecureWipe(password, sizeof password);
      SecureWipe(b + 20, 128);
      Put32(b + kResult, ok ? 1 : 0);
      return STATUS_SUCCESS;
    }
    case 3: {  // whether a certificate file loads with a password
      NTSTATUS rights = RequireAdministrator(irp);
      if (!NT_SUCCESS(rights)) return rights;
      char path[513], password[129];
      CopyText(path, b + 16, 512);
      CopyText(password, b + 528, 128);
      int code = TLSSettings::TestServerCertificatePassword(path, password);
      SecureWipe(password, sizeof password);
      SecureWipe(b + 528, 128);
      Put32(b + kResult, static_cast<ULONG>(code));
      return STATUS_SUCCESS;
    }
    case 5: {  // the stored certificate password, deciphered
      NTSTATUS rights = RequireAdministrator(irp);
      if (!NT_SUCCESS(rights)) return rights;
      std::memset(b + 16, 0, 128);
      char stored[kCertificatePasswordTextSize] = {};
      ULONG length = sizeof stored;
      TLSSettings settings;
      if (!settings.GetCertificatePassword(stored, &length)) {
        Put32(b + kResult, 0);
      } else if (stored[0] == '\0') {
        Put32(b + kResult, 1);
      } else {
        char clear[128] = {};
        bool ok = TLSSettings::PasswordCrypto(false, stored, clear, sizeof clear);
        EndText(clear);
        std::memcpy(b + 16, clear, sizeof clear);
        SecureWipe(clear, sizeof clear);
        Put32(b + kResult, ok ? 1 : 0);
      }
      SecureWipe(stored, sizeof stored);
      return STATUS_SUCCESS;
    }
    default:
      return STATUS_INVALID_PARAMETER;
  }
}
