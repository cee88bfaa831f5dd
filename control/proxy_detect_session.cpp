#include "control/proxy_detect_session.h"

#include <cstring>

#include "net/ip_tables.h"

namespace {
USHORT Get16(const UCHAR* p) { return static_cast<USHORT>(p[0] | p[1] << 8); }
ULONG NetworkToHost(ULONG a) {
  const auto* b = reinterpret_cast<const UCHAR*>(&a);
  return ULONG(b[0]) << 24 | ULONG(b[1]) << 16 | ULONG(b[2]) << 8 | b[3];
}
}  // namespace

void DefaultGatewayStep::Enter() { runner_->Post(NOTIFY_GATEWAY_START); }

ULONG DefaultGatewayStep::Execute() {
  {
    IPRouteTable routes;
    if (routes.GetCount() == 0) {
      runner_->Post(NOTIFY_GATEWAY_NO_ROUTES);
    } else {
      bool anyDefault = false;
      for (ULONG i = 0; i < routes.GetCount(); ++i) {
        if (routes.GetMask(i) != 0) continue;
        anyDefault = true;
        ULONG gateway = routes.GetGateway(i);
        if (!list_->Append(gateway)) {
          runner_->Post(NOTIFY_GATEWAY_LIST_FULL);
          break;
        }
        runner_->Post(NOTIFY_GATEWAY_ADDED, static_cast<LONG>(NetworkToHost(gateway)));
      }
      if (!anyDefault) runner_->Post(NOTIFY_GATEWAY_NO_DEFAULT);
    }
  }
  return runner_->setStep(next_);
}

void DefaultGatewayStep::Exit() { runner_->Post(NOTIFY_GATEWAY_END); }

ProxyDetectSession::ProxyDetectSession(NotificationSink* sink, SocketFactory* socketFactory)
    : ProxySession(sink, socketFactory),
      loop_(&runner_, nullptr, &candidates_),
      https_(&runner_, &loop_, kProxyTypeHttps),
      socks4_(&runner_, &https_, kProxyTypeSocks4),
      socks5_(&runner_, &socks4_, kProxyTypeSocks5),
      testHost_(&runner_, &socks5_, &targets_, ""),
      gateways_(&runner_, &testHost_, &candidates_),
      wpad_(&runner_, &gateways_, &candidates_, "WPAD") {
  loop_.SetNext(&socks5_);
  testHost_.UseTestHostName();
}

bool ProxyDetectSession::start(const UCHAR* r) {
  ULONG size;
  std::memcpy(&size, r, 4);
  if (Busy() || size != kRequestSize) return false;
  CopyField(login_, r + 24, sizeof login_);
  CopyField(password_, r + 280, sizeof password_);
  testPort_ = TestPort(Get16(r + 536));
  candidates_.Clear();
  targets_.Clear();
  return Launch(&wpad_);
}

AutoConfigurationSession* ProxyDetectSessionFactory::create(NotificationSink* sink) {
  return new ProxyDetectSession(sink, socketFactory_);
}
