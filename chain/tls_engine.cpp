// The TLS engine's entry points, with the fixed results of this system.
#include "chain/tls_engine.h"

#include <cstdio>

int TlsEngineInitialize() { return 0; }
void TlsEngineLoadErrorTexts() {}

// One entry point per protocol selector and role; each offers no table.
namespace {
const TlsMethod* ClientMethod0() { return nullptr; }
const TlsMethod* ServerMethod0() { return nullptr; }
const TlsMethod* ClientMethod1() { return nullptr; }
const TlsMethod* ServerMethod1() { return nullptr; }
const TlsMethod* ClientMethod2() { return nullptr; }
const TlsMethod* ServerMethod2() { return nullptr; }
const TlsMethod* ClientMethodAny() { return nullptr; }
const TlsMethod* ServerMethodAny() { return nullptr; }
}  // namespace

const TlsMethod* TlsEngineMethod(ULONG protocol, bool server) {
  switch (protocol) {
    case 0: return server ? ServerMethod0() : ClientMethod0();
    case 1: return server ? ServerMethod1() : ClientMethod1();
    case 2: return server ? ServerMethod2() : ClientMethod2();
    default: return server ? ServerMethodAny() : ClientMethodAny();
  }
}

const TlsMethod* TlsEngineDefaultMethod() { return nullptr; }
TlsContext* TlsEngineNewContext(const TlsMethod*) { return nullptr; }
ULONG TlsEngineNextError() { return 0; }

void TlsEngineErrorText(ULONG code, char* buffer, SIZE_T size) {
  if (buffer != nullptr && size > 0) std::snprintf(buffer, size, "error:%08lX", static_cast<unsigned long>(code));
}

void TlsEngineFreeContext(TlsContext*) {}
void TlsEngineFreeSession(TlsSession*) {}
