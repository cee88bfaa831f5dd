// comstrand-host: the daemon that runs the driver.
#include "core/driver_entry.h"
#include "host/daemon.h"

int main(int argc, char** argv) { return HostMain(argc, argv, &DriverEntry); }
