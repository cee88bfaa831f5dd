// The host route to the server while a connection is up.
#include "net/host_routes.h"
#include "redirector/telnet_connection.h"

void TelnetConnection::AddRoute() {
  if (remote_.address == 0) return;
  routeAdded_ = true;
  routeAddress_ = remote_.address;
  routeUpdater->QueueUpdate(routeAddress_, true);
}

void TelnetConnection::RemoveRoute() {
  if (!routeAdded_) return;
  routeAdded_ = false;
  if (routeAddress_ != 0) routeUpdater->QueueUpdate(routeAddress_, false);
  routeAddress_ = 0;
}
