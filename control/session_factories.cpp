// The driver's session factories (global objects over the proxy layer's
// socket factory) and the control device's session handler over them.
#include "chain/proxy_pipe.h"
#include "core/global_objects.h"
#include "control/auto_configuration.h"
#include "control/proxy_detect_session.h"
#include "control/proxy_test_session.h"
#include "control/session_requests.h"

GlobalObject<ZVAutoConfigurationSessionFactory> autoConfigurationSessionFactory;
GlobalObject<ProxyDetectSessionFactory> proxyDetectionSessionFactory;
GlobalObject<ProxyTestSessionFactory> proxyTestSessionFactory;

namespace {
COMSTRAND_GLOBAL_ROW GlobalObjectRow autoConfigurationSessionFactoryRow(
    GlobalRow::autoConfigurationSessionFactory, [] { autoConfigurationSessionFactory.Build(proxySocketFactory.get()); });
COMSTRAND_GLOBAL_ROW GlobalObjectRow proxyDetectionSessionFactoryRow(
    GlobalRow::proxyDetectionSessionFactory, [] { proxyDetectionSessionFactory.Build(proxySocketFactory.get()); });
COMSTRAND_GLOBAL_ROW GlobalObjectRow proxyTestSessionFactoryRow(
    GlobalRow::proxyTestSessionFactory, [] { proxyTestSessionFactory.Build(proxySocketFactory.get()); });
}  // namespace

SessionRequests* NewSessionRequests() {
  return new SessionRequests(autoConfigurationSessionFactory.get(), proxyDetectionSessionFactory.get(),
                             proxyTestSessionFactory.get());
}
