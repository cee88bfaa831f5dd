// The driver's idle-pipe pool, built among the static constructors after
// the heaps and the resolver, and destroyed before them.
#include "net/tdi_socket_pool.h"

__attribute__((init_priority(134))) TDISocketPool tdiSocketPool;
