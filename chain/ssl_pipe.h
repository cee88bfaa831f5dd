// The TLS layer of the connection chain: a filter pipe that owns the
// connection's TLS settings, remembers the peer's address and host name, and
// tries to set up a TLS session whenever the lower connection opens with TLS
// enabled. The TLS engine of this system never yields a context, so every
// attempt ends at its first step: the pipe announces "SSL initialization
// failed, SSL disabled", reports the connection as opened and carries the
// data unencrypted. Runs on the connection's timer-table thread.
#pragma once

#include "chain/ssl_library.h"
#include "chain/ssl_security.h"
#include "net/pipe.h"

class SSLpipe : public Pipe {
 public:
  static constexpr SIZE_T kPeerNameSize = 128;

  SSLpipe(StreamSocketEventSink* owner, SocketFactory* next, TimerTable* timerTable, MutexHolder* lock);
  ~SSLpipe() override;

  // Non-paged pool, tag "Ddk ".
  static void* operator new(SIZE_T bytes) noexcept;
  static void operator delete(void* p) noexcept;

  // ---- StreamSocket --------------------------------------------------------
  int ConnectTo(const char* host, USHORT port) override;
  int ConnectToSync(const char* host, USHORT port, SocketAddress* out) override;
  int Close() override;
  SSLSecurity* GetSecurity() override { return &security_; }

  // ---- StreamSocketEventSink ------------------------------------------------
  int ConnectionOpened(int status, const SocketAddress* address, USHORT port) override;
  int ConnectionClosed(int status) override;

  void SetSSLListener(SSLListener* listener) { listener_ = listener; }
  SSLListener* Listener() const { return listener_; }
  const char* PeerHostName() const { return peerName_; }
  const SocketAddress& PeerAddress() const { return peerAddress_; }
  // Keeps at most 127 characters.
  void SetPeerHostName(const char* name);

  // Expands a cipher list into cipher names (none in this system: false).
  static bool ComputeCiphers(const char* cipherList, char* out, SIZE_T size);

 protected:
  // The TLS attempt; false when it failed (always, here).
  bool init(bool server);
  void release();
  void announceDetailedError();

 private:
  TlsContext* context_ = nullptr;
  TlsSession* session_ = nullptr;
  bool server_ = false;
  SSLListener* listener_ = nullptr;
  SocketAddress peerAddress_;
  USHORT peerPort_ = 0;
  char peerName_[kPeerNameSize] = {};
  SSLSecurity security_;
};

class SSLSocketFactory : public SocketFactory {
 public:
  using SocketFactory::SocketFactory;
  Socket* createServer(SocketEventSink* owner, TimerTable* timerTable, MutexHolder* lock) override;
};
