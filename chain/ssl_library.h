// The TLS library guard: one global mutex serialises every call into the TLS
// engine. InitSSLLibrary creates it at driver start-up and initialises the
// engine (which, in this system, reports failure; the mutex is still made and
// used). SSLListener is the interface through which a TLS pipe reports.
#pragma once

#include "core/sync.h"

// Called once at start-up; the result is not a start-up failure. PASSIVE_LEVEL.
bool InitSSLLibrary();

extern MutexHolder SSLLibraryMutex;

// Waits on the SSLLibraryMutex for its lifetime; the holding thread may take
// it again. PASSIVE_LEVEL.
class SSLLibraryLock {
 public:
  SSLLibraryLock() { LockMutexObject(SSLLibraryMutex); }
  ~SSLLibraryLock() { UnlockMutexObject(SSLLibraryMutex); }
  SSLLibraryLock(const SSLLibraryLock&) = delete;
  SSLLibraryLock& operator=(const SSLLibraryLock&) = delete;
};

class SSLListener {
 public:
  // 0 a TLS attempt was made on a newly opened connection, 1 the peer
  // certificate was checked, 2 the TLS session is up, 3 the attempt failed
  // or the connection closed.
  virtual void sslStateChanged(int state) = 0;
  virtual void sslErrorReport(ULONG code, const char* text) = 0;
  virtual void x509ErrorReport(int code, const char* text) = 0;

 protected:
  ~SSLListener() = default;
};
