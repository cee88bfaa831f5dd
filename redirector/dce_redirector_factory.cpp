#include "chain/host_search_pipe.h"
#include "redirector/dce_redirector.h"

// A port's connection is a stack built through the chain of factories: host
// search (with the TLS layer), proxy, TCP socket.
GlobalObject<DCERedirectorFactory> dceRedirectorFactory;
namespace {
COMSTRAND_GLOBAL_ROW GlobalObjectRow dceRedirectorFactoryRow(GlobalRow::dceRedirectorFactory, [] { dceRedirectorFactory.Build(hostSearchSocketFactory.get()); });
}  // namespace
