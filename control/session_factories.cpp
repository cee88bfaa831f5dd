// The driver's session factories (global objects over the proxy layer's
// socket factory) and the control device's session handler over them.
#include "chain/proxy_pipe.h"
#include "control/auto_configuration.h"
#include "control/proxy_detect_session.h"
#include "control/proxy_test_session.h"
#include "control/session_requests.h"

ZVAutoConfigurationSessionFactory autoConfigurationSessionFactory(&proxySocketFactory);
ProxyDetectSessionFactory proxyDetectionSessionFactory(&proxySocketFactory);
ProxyTestSessionFactory proxyTestSessionFactory(&proxySocketFactory);

SessionRequests* NewSessionRequests() {
  return new SessionRequests(&autoConfigurationSessionFactory, &proxyDetectionSessionFactory,
                             &proxyTestSessionFactory);
}
