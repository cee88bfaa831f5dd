// The global factory of the proxy layer, over the TCP socket factory.
#include "chain/proxy_pipe.h"
#include "net/tcp_socket.h"

GlobalObject<ProxySocketFactory> proxySocketFactory;
namespace {
COMSTRAND_GLOBAL_ROW GlobalObjectRow proxySocketFactoryRow(GlobalRow::proxySocketFactory, [] { proxySocketFactory.Build(tcpSocketFactory.get()); });
}  // namespace

Socket* ProxySocketFactory::createServer(SocketEventSink* owner, TimerTable* timerTable, MutexHolder* lock) {
  auto* pipe = new ProxyPipe(static_cast<StreamSocketEventSink*>(owner), next_, timerTable, lock);
  return pipe != nullptr ? static_cast<StreamSocket*>(pipe) : nullptr;
}
