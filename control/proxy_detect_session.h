// The proxy detection session (type 2): gathers candidate proxies from the
// name "WPAD" and the machine's default gateways, looks the test host up,
// and tries SOCKS v5, SOCKS v4 and HTTPS at their default ports on each
// candidate until a proxy answers.
#pragma once

#include "control/proxy_session.h"
#include "core/global_objects.h"

// Appends the gateway of every default route to the candidate list.
class DefaultGatewayStep : public ProxyTestStep {
 public:
  DefaultGatewayStep(ProxyTestStepRunner* runner, ProxyTestStep* next, CandidateList* list)
      : ProxyTestStep(runner, next), list_(list) {}
  void Enter() override;
  ULONG Execute() override;
  void Exit() override;

 private:
  CandidateList* list_;
};

enum GatewayStepCode : LONG {
  NOTIFY_GATEWAY_START = 0x40001,
  NOTIFY_GATEWAY_LIST_FULL = 0x40004,
  NOTIFY_GATEWAY_ADDED = 0x40005,
  NOTIFY_GATEWAY_END = 0x47fff,
  NOTIFY_GATEWAY_NO_ROUTES = 0x48003,
  NOTIFY_GATEWAY_NO_DEFAULT = 0x48006,
};

class ProxyDetectSession : public ProxySession {
 public:
  static constexpr ULONG kRequestSize = 544;

  ProxyDetectSession(NotificationSink* sink, SocketFactory* socketFactory);

  bool start(const UCHAR* request) override;

  ULONG CandidateAddress() override { return candidates_.Current(); }
  USHORT ProxyPort() override { return 0; }
  ULONG TargetAddress() override { return targets_.Current(); }
  USHORT TargetPort() override { return testPort_; }
  const char* TargetHostName() override { return targets_.HostName(); }

 private:
  CandidateList candidates_;
  CandidateList targets_;
  USHORT testPort_ = 80;
  CandidateLoopStep loop_;
  ProxyConnectStep https_;
  ProxyConnectStep socks4_;
  ProxyConnectStep socks5_;
  NameLookupStep testHost_;
  DefaultGatewayStep gateways_;
  NameLookupStep wpad_;
};

class ProxyDetectSessionFactory final : public AutoConfigurationSessionFactory {
 public:
  explicit ProxyDetectSessionFactory(SocketFactory* socketFactory) : socketFactory_(socketFactory) {}
  AutoConfigurationSession* create(NotificationSink* sink) override;

 private:
  SocketFactory* socketFactory_;
};

extern GlobalObject<ProxyDetectSessionFactory> proxyDetectionSessionFactory;
