// comstrand-host: the daemon that runs the driver.
#include "host/daemon.h"
#include "host/driver_setup.h"

int main(int argc, char** argv) { return HostMain(argc, argv, &ComstrandDriverEntry); }
