#include "control/proxy_test_session.h"

#include <cstring>

#include "net/dotted_address.h"

namespace {
ULONG HostToNetwork(ULONG a) {
  ULONG n;
  UCHAR b[4] = {UCHAR(a >> 24), UCHAR(a >> 16), UCHAR(a >> 8), UCHAR(a)};
  std::memcpy(&n, b, 4);
  return n;
}
USHORT Get16(const UCHAR* p) { return static_cast<USHORT>(p[0] | p[1] << 8); }
}  // namespace

ProxyTestSession::ProxyTestSession(NotificationSink* sink, SocketFactory* socketFactory)
    : ProxySession(sink, socketFactory),
      connect_(&runner_, nullptr, ""),
      lookup_(&runner_, &connect_, &targets_, "") {
  lookup_.UseTestHostName();
}

bool ProxyTestSession::start(const UCHAR* r) {
  ULONG size;
  std::memcpy(&size, r, 4);
  if (Busy() || (size != kRequestSize && size != kNamedRequestSize)) return false;
  CopyField(typeName_, r + 28, sizeof typeName_);
  char host[kTextSize];
  CopyField(host, r + 44, sizeof host);
  CopyField(login_, r + 300, sizeof login_);
  CopyField(password_, r + 556, sizeof password_);
  // Only a dotted address names the proxy; anything else leaves address 0,
  // which the attempt refuses.
  ULONG address = 0;
  candidates_.Clear();
  candidates_.Append(ParseDottedAddress(host, &address) ? HostToNetwork(address) : 0);
  proxyPort_ = Get16(r + 26);
  testPort_ = TestPort(Get16(r + 24));
  connect_.SetTypeName(typeName_);
  // The target named in the record, else the global test host.
  char target[kTextSize] = {};
  if (size == kNamedRequestSize) CopyField(target, r + kRequestSize, sizeof target);
  lookup_.UseTestHostName(target[0] == '\0');
  if (target[0] != '\0') lookup_.SetName(target);
  return Launch(&lookup_);
}

AutoConfigurationSession* ProxyTestSessionFactory::create(NotificationSink* sink) {
  return new ProxyTestSession(sink, socketFactory_);
}
