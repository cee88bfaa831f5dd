// The TLS library guard.
#include "chain/ssl_library.h"

#include "chain/tls_engine.h"

MutexHolder SSLLibraryMutex = nullptr;

bool InitSSLLibrary() {
  if (SSLLibraryMutex == nullptr) CreateMutexObject(SSLLibraryMutex);
  SSLLibraryLock lock;
  if (TlsEngineInitialize() == 0) return false;
  TlsEngineLoadErrorTexts();
  return true;
}
