#include "redirector/host_route.h"

void RequestHostRoute(ULONG address, bool add) {
  (void)address;
  (void)add;
}
