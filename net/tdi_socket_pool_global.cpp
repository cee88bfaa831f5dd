// The driver's idle-pipe pool, a global object built after the resolver
// (its thread starts as it is built) and destroyed before it.
#include "net/tdi_socket_pool.h"

GlobalObject<TDISocketPool> tdiSocketPool;
namespace {
COMSTRAND_GLOBAL_ROW GlobalObjectRow tdiSocketPoolRow(GlobalRow::tdiSocketPool, [] { tdiSocketPool.Build(); });
}  // namespace
