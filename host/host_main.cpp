// comstrand-host: the daemon that runs the driver, writing what the ports'
// connections do.
#include "host/connection_log.h"
#include "host/daemon.h"
#include "host/driver_setup.h"

int main(int argc, char** argv) {
  ConnectionLog connections;
  return HostMain(argc, argv, &ComstrandDriverEntry, &connections);
}
