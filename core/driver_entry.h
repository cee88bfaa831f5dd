// The driver's entry point, called by the host when it loads the driver.
#pragma once

#include "platform/io/io.h"

NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);
