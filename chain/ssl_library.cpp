// The TLS library guard.
#include "chain/ssl_library.h"

#include "chain/tls_engine.h"
#include "core/global_objects.h"

MutexHolder SSLLibraryMutex = nullptr;

bool InitSSLLibrary() {
  if (SSLLibraryMutex == nullptr) {
    CreateMutexObject(SSLLibraryMutex);
    // Its memory is the "CRIT" heap's: it goes with the driver's global objects.
    RegisterGlobalDestructor([](void*) { DestroyMutexObject(SSLLibraryMutex); }, nullptr);
  }
  SSLLibraryLock lock;
  if (TlsEngineInitialize() == 0) return false;
  TlsEngineLoadErrorTexts();
  return true;
}
