// The TLS engine as the TLS layer reaches it: a fixed set of entry points.
// In this system every one of them reports failure: the library does not
// initialise, no method table and no context is ever handed out, and the
// error queue is always empty. Callers hold the SSLLibraryLock.
#pragma once

#include "platform/ke/ntdef.h"

struct TlsMethod;   // a protocol method table of the engine
struct TlsContext;  // a context made from a method table
struct TlsSession;  // a session made from a context

// A peer certificate as the settings object reads it.
class TlsCertificate {
 public:
  // The subject entry of field 0 to 6 (country, state, locality,
  // organization, organizational unit, common name, e-mail address), or null.
  virtual const char* SubjectEntry(int field) const = 0;
  virtual const char* NotBeforeText() const = 0;
  virtual const char* NotAfterText() const = 0;
  virtual LONG NotBefore() const = 0;
  virtual LONG NotAfter() const = 0;

 protected:
  ~TlsCertificate() = default;
};

// 1 initialised, 0 not.
int TlsEngineInitialize();
void TlsEngineLoadErrorTexts();
// The method table for protocol selector 0, 1, 2 or other, as client or server.
const TlsMethod* TlsEngineMethod(ULONG protocol, bool server);
const TlsMethod* TlsEngineDefaultMethod();
TlsContext* TlsEngineNewContext(const TlsMethod* method);
// The next entry of the error queue, 0 when it is empty.
ULONG TlsEngineNextError();
// The text of an error code into buffer (size bytes).
void TlsEngineErrorText(ULONG code, char* buffer, SIZE_T size);
void TlsEngineFreeContext(TlsContext* context);
void TlsEngineFreeSession(TlsSession* session);
