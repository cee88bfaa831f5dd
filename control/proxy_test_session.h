// The proxy test session (type 3): looks the test host up, then connects
// to it through the one proxy that the request names, and reports how far
// it got.
#pragma once

#include "control/proxy_session.h"
#include "core/global_objects.h"

class ProxyTestSession : public ProxySession {
 public:
  static constexpr ULONG kRequestSize = 816;
  // The record with the target's name at 816 (kAutoConfigStartProxyTestNamed).
  static constexpr ULONG kNamedRequestSize = 1072;

  ProxyTestSession(NotificationSink* sink, SocketFactory* socketFactory);

  bool start(const UCHAR* request) override;

  ULONG CandidateAddress() override { return candidates_.Current(); }
  USHORT ProxyPort() override { return proxyPort_; }
  ULONG TargetAddress() override { return targets_.Current(); }
  USHORT TargetPort() override { return testPort_; }
  const char* TargetHostName() override { return targets_.HostName(); }

 private:
  CandidateList candidates_;
  CandidateList targets_;
  USHORT proxyPort_ = 0;
  USHORT testPort_ = 80;
  char typeName_[16] = {};
  ProxyConnectStep connect_;
  NameLookupStep lookup_;
};

class ProxyTestSessionFactory final : public AutoConfigurationSessionFactory {
 public:
  explicit ProxyTestSessionFactory(SocketFactory* socketFactory) : socketFactory_(socketFactory) {}
  AutoConfigurationSession* create(NotificationSink* sink) override;

 private:
  SocketFactory* socketFactory_;
};

extern GlobalObject<ProxyTestSessionFactory> proxyTestSessionFactory;
