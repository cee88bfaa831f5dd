// The TLS pipe: connects, the TLS attempt on every opened connection, and
// the release of the engine's handles.
#include "chain/ssl_pipe.h"

#include <cstring>

#include "core/global_heaps.h"
#include "platform/ke/pool.h"

namespace {
constexpr ULONG kTagDdk = PoolTag("Ddk ");
constexpr SIZE_T kErrorTextSize = 1024;
}  // namespace

void* SSLpipe::operator new(SIZE_T bytes) noexcept { return ExAllocatePoolWithTag(NonPagedPool, bytes, kTagDdk); }
void SSLpipe::operator delete(void* p) noexcept {
  if (p != nullptr) ExFreePoolWithTag(p, kTagDdk);
}

SSLpipe::SSLpipe(StreamSocketEventSink* owner, SocketFactory* next, TimerTable* timerTable, MutexHolder* lock)
    : Pipe(owner, next, timerTable, lock) {}

SSLpipe::~SSLpipe() { release(); }

void SSLpipe::SetPeerHostName(const char* name) {
  SIZE_T n = name != nullptr ? std::strlen(name) : 0;
  if (n > kPeerNameSize - 1) n = kPeerNameSize - 1;
  if (n > 0) std::memcpy(peerName_, name, n);
  peerName_[n] = '\0';
}

int SSLpipe::ConnectTo(const char* host, USHORT port) {
  bool tls = security_.TLSEnabled();
  if (tls) SetPeerHostName(host);
  int result = Pipe::ConnectTo(host, port);
  if (tls && result != 0) announceDebug("SSL connect error");
  return result;
}

int SSLpipe::ConnectToSync(const char* host, USHORT port, SocketAddress* out) {
  if (security_.TLSEnabled()) SetPeerHostName(host);
  SocketAddress address;
  int result = Pipe::ConnectToSync(host, port, &address);
  peerAddress_ = address;
  peerPort_ = address.port;
  if (out != nullptr) *out = address;
  return result;
}

int SSLpipe::Close() {
  int result = Pipe::Close();
  release();
  return result;
}

void SSLpipe::release() {
  SSLLibraryLock lock;
  if (session_ != nullptr) {
    TlsEngineFreeSession(session_);
    session_ = nullptr;
  }
  if (context_ != nullptr) {
    TlsEngineFreeContext(context_);
    context_ = nullptr;
  }
}

void SSLpipe::announceDetailedError() {
  char* text = nullptr;
  for (ULONG code = TlsEngineNextError(); code != 0; code = TlsEngineNextError()) {
    if (text == nullptr) text = static_cast<char*>(HeapAllocate(sslHeap, kErrorTextSize));
    if (text != nullptr) {
      std::strcpy(text, "no error string");
      TlsEngineErrorText(code, text, kErrorTextSize);
    }
    if (listener_ != nullptr) listener_->sslErrorReport(code, text != nullptr ? text : "no error string");
  }
  HeapFree(sslHeap, text);
}

// Under the SSLLibraryLock taken by ConnectionOpened.
bool SSLpipe::init(bool server) {
  server_ = server;
  const TlsMethod* method = security_.GetMethod(server);
  context_ = TlsEngineNewContext(method);
  if (context_ == nullptr) {
    announceDetailedError();
    release();
    return false;
  }
  // A context would be configured here and a session started on it; the
  // engine of this system never gets this far.
  release();
  return false;
}

int SSLpipe::ConnectionOpened(int status, const SocketAddress* address, USHORT port) {
  security_.ValidateCertificate(nullptr, nullptr, nullptr);
  security_.SetLastCipher(nullptr);
  security_.SetLastCipherStrength(0);
  peerAddress_ = address != nullptr ? *address : SocketAddress{};
  peerPort_ = port;
  if (!security_.TLSEnabled()) return Pipe::ConnectionOpened(status, address, port);
  SSLLibraryLock lock;
  if (status != 0) {
    release();
    return Pipe::ConnectionOpened(status, address, port);
  }
  init(IsInbound());
  SocketAddress opened = peerAddress_;
  Pipe::ConnectionOpened(0, &opened, port);
  announceDebug("SSL initialization failed, SSL disabled");
  if (listener_ != nullptr) listener_->sslStateChanged(0);
  ReadyToSend();
  return 0;
}

int SSLpipe::ConnectionClosed(int status) {
  if (listener_ != nullptr) listener_->sslStateChanged(3);
  int result = Pipe::ConnectionClosed(status);
  release();
  return result;
}

bool SSLpipe::ComputeCiphers(const char* cipherList, char* out, SIZE_T size) {
  if (out != nullptr && size > 0) out[0] = '\0';
  SSLLibraryLock lock;
  const TlsMethod* method = TlsEngineDefaultMethod();
  if (method == nullptr) return false;
  TlsContext* context = TlsEngineNewContext(method);
  if (context == nullptr) return false;
  TlsEngineFreeContext(context);
  return false;
}

Socket* SSLSocketFactory::createServer(SocketEventSink* owner, TimerTable* timerTable, MutexHolder* lock) {
  auto* pipe = new SSLpipe(static_cast<StreamSocketEventSink*>(owner), next_, timerTable, lock);
  return pipe != nullptr ? static_cast<StreamSocket*>(pipe) : nullptr;
}
