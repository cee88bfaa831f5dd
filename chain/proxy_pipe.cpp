// The proxy pipe's connect paths, its settings and the choice of client.
#include "chain/proxy_pipe.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "chain/socks_clients.h"
#include "chain/web_proxy.h"
#include "core/registry_settings.h"
#include "net/host_record.h"
#include "platform/ke/pool.h"

namespace {
constexpr ULONG kTagDdk = PoolTag("Ddk ");

void FormatDotted(ULONG a, char (&out)[16]) {
  std::snprintf(out, sizeof out, "%d.%d.%d.%d", int(a >> 24), int(a >> 16 & 0xFF), int(a >> 8 & 0xFF),
                int(a & 0xFF));
}
}  // namespace

void* ProxyPipe::operator new(SIZE_T bytes) noexcept { return ExAllocatePoolWithTag(NonPagedPool, bytes, kTagDdk); }
void ProxyPipe::operator delete(void* p) noexcept {
  if (p != nullptr) ExFreePoolWithTag(p, kTagDdk);
}

ProxyPipe::ProxyPipe(StreamSocketEventSink* owner, SocketFactory* next, TimerTable* timerTable, MutexHolder* lock)
    : Pipe(owner, next, timerTable, lock), TimerClient(timerTable) {}

ProxyPipe::~ProxyPipe() {
  if (timerTable != nullptr) timerTable->CancelTimer(&handshakeTimer_);
  delete client_;
}

void ProxyPipe::WatchHandshake() {
  if (timerTable == nullptr) return;
  if (Tunnel() != nullptr && Tunnel()->InHandshake() && handshakeLimit_ != 0) {
    if (handshakeTimer_ == nullptr) {
      timerTable->SetTimer(this, &handshakeTimer_, handshakeLimit_, 0);
      WakeTimerThread(this);
    }
  } else {
    timerTable->CancelTimer(&handshakeTimer_);
  }
}

// On the owner's thread, which runs the connection's timers.
ULONG ProxyPipe::timeoutExpired(TimerSlot* handle, ULONG) {
  Lock();
  if (handle == handshakeTimer_) {
    handshakeTimer_ = nullptr;
    if (Tunnel() != nullptr) Tunnel()->HandshakeTimedOut(handshakeLimit_);
  }
  Unlock();
  return 0;
}

void ProxyPipe::SetTypeName(const char* type) {
  SIZE_T n = type != nullptr ? std::strlen(type) : 0;
  if (n > kTypeNameSize - 1) n = kTypeNameSize - 1;
  if (n > 0) std::memcpy(typeName_, type, n);
  typeName_[n] = '\0';
}

ProxyProtocol* ProxyPipe::MakeClient(const char* type) {
  if (strcasecmp(type, kProxyTypeSocks4) == 0) return new SOCKSv4(lower_, streamOwner_);
  if (strcasecmp(type, kProxyTypeSocks5) == 0) return new SOCKSv5(lower_, streamOwner_);
  if (strcasecmp(type, kProxyTypeHttps) == 0) return new WebProxy(lower_, streamOwner_);
  return nullptr;
}

void ProxyPipe::LoadSettings() {
  delete client_;
  client_ = nullptr;
  typeName_[0] = '\0';
  ULONG enable = 0;
  ReadGlobalDword("ProxyServerEnable", &enable, 0);
  if (enable != 0) {
    ReadGlobalString("ProxyServerType", typeName_, 15, "");
    client_ = MakeClient(typeName_);
    if (client_ == nullptr && !unknownTypeTold_) {
      // The proxy is on and its type names none of the clients: the
      // connection goes straight to its server. Told once for the pipe's
      // life (the port's), not at each retry.
      unknownTypeTold_ = true;
      char shown[64];
      ReadGlobalString("ProxyServerType", shown, sizeof shown, "");
      char line[160];
      std::snprintf(line, sizeof line,
                    "Proxy type \"%s\" is not SOCKS v4, SOCKS v5 or HTTPS: the port dials its servers without the "
                    "proxy",
                    shown);
      announceDebug(line);
    }
    if (client_ != nullptr && !client_->LoadSettings()) {
      delete client_;
      client_ = nullptr;
    }
    if (client_ != nullptr && sink_ != nullptr) client_->SetNotificationSink(sink_);
  }
  if (client_ == nullptr) announceDebug("Proxy disabled; running in pass-through mode");
}

bool ProxyPipe::SetProxy(bool enable, const char* type, const char* host, USHORT port, const char* login,
                         const char* password) {
  if (IsConnected()) return false;
  reload_ = false;
  delete client_;
  client_ = nullptr;
  SetTypeName(type);
  if (enable) {
    client_ = MakeClient(typeName_);
    if (client_ != nullptr && !client_->SetServer(host, port, login, password)) {
      delete client_;
      client_ = nullptr;
    }
    if (client_ != nullptr && sink_ != nullptr) client_->SetNotificationSink(sink_);
  }
  if (client_ == nullptr) announceDebug("Proxy disabled; running in pass-through mode");
  return client_ != nullptr;
}

void ProxyPipe::SetNotificationSink(NotificationSink* sink) {
  sink_ = sink;
  if (client_ != nullptr) client_->SetNotificationSink(sink);
}

int ProxyPipe::ConnectTo(const char* host, USHORT port) {
  inbound_ = false;
  if (reload_) LoadSettings();
  if (client_ != nullptr) {
    notify(NOTIFY_LOOKUP_START, 0, host);
    SIZE_T n = host != nullptr ? std::strlen(host) : 0;
    if (n > kTargetSize - 1) n = kTargetSize - 1;
    if (n > 0) std::memcpy(target_, host, n);
    target_[n] = '\0';
    targetPort_ = port;
    int r = ResolveName(this, target_);
    if (r != 0) NameResolved(r, nullptr);
    return 0;
  }
  notify(NOTIFY_PROXY_NONE, 0, nullptr);
  notify(NOTIFY_TARGET_CONNECTING, port, host);
  int r = lower_ != nullptr ? lower_->ConnectTo(host, port) : SOCKERR_NO_MEMORY;
  if (r != 0) {
    notify(NOTIFY_TARGET_CONNECT_FAILED, r, host);
    notify(NOTIFY_PROXY_END, 0, nullptr);
  }
  return r;
}

// On the owner's thread under the connection's mutex (the TCP socket hands
// lookup answers over there), or at once from ConnectTo.
void ProxyPipe::NameResolved(int status, HostRecord* host) {
  if (client_ == nullptr) return;
  if (status == 0 && host != nullptr && host->h_addr_list != nullptr && host->h_addr_list[0] != nullptr) {
    notify(NOTIFY_LOOKUP_END, 0, target_);
    ULONG address;
    std::memcpy(&address, host->h_addr_list[0], 4);  // host byte order during the call
    char dotted[16];
    FormatDotted(address, dotted);
    std::memcpy(target_, dotted, sizeof dotted);
  } else {
    notify(NOTIFY_LOOKUP_FAILED, status, target_);
  }
  notify(NOTIFY_PROXY_START, 0, typeName_);
  int r = client_->ConnectTo(target_, targetPort_);
  if (r != 0 && streamOwner_ != nullptr) {
    SocketAddress none;
    streamOwner_->ConnectionOpened(r, &none, 0);
  }
}

int ProxyPipe::ConnectToSync(const char* host, USHORT port, SocketAddress* out) {
  if (reload_) LoadSettings();
  notify(NOTIFY_PROXY_START, 0, typeName_);
  if (client_ != nullptr) return client_->ConnectToSync(host, port, out);
  notify(NOTIFY_PROXY_NONE, 0, nullptr);
  notify(NOTIFY_TARGET_CONNECTING, port, host);
  SocketAddress address;
  int r = lower_ != nullptr ? lower_->ConnectToSync(host, port, &address) : SOCKERR_NO_MEMORY;
  if (r == 0) {
    notify(NOTIFY_TARGET_CONNECTED, address.port, host);
  } else {
    notify(NOTIFY_TARGET_CONNECT_FAILED, r, host);
  }
  notify(NOTIFY_PROXY_END, 0, nullptr);
  if (out != nullptr) *out = address;
  return r;
}

int ProxyPipe::ConnectionOpened(int status, const SocketAddress* address, USHORT port) {
  inbound_ = status == 0 && lower_ != nullptr && lower_->IsInbound();
  if (inbound_) return Pipe::ConnectionOpened(status, address, port);
  if (client_ != nullptr) {
    // A handshake that begins here is bounded from now on.
    if (timerTable != nullptr) timerTable->CancelTimer(&handshakeTimer_);
    int r = client_->ConnectionOpened(status, address, port);
    WatchHandshake();
    return r;
  }
  char dotted[16];
  FormatDotted(address != nullptr ? address->address : 0, dotted);
  if (status == 0) {
    notify(NOTIFY_TARGET_CONNECTED, address != nullptr ? address->port : 0, dotted);
  } else {
    notify(NOTIFY_TARGET_CONNECT_FAILED, status, dotted);
  }
  notify(NOTIFY_PROXY_END, 0, nullptr);
  return Pipe::ConnectionOpened(status, address, port);
}

int ProxyPipe::ConnectionClosed(int status) {
  int r = Tunnel() != nullptr ? Tunnel()->ConnectionClosed(status) : Pipe::ConnectionClosed(status);
  WatchHandshake();
  inbound_ = false;
  reload_ = true;
  return r;
}
