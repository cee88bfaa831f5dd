// The host program with the test device as its driver, for the cross-process tests.
#include "host/daemon.h"
#include "tests/platform/io/test_device.h"

int main(int argc, char** argv) { return HostMain(argc, argv, &iotest::TestDriverEntry); }
