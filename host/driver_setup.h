// Puts together the driver that the host loads: every component that this
// build has, installed into the start-up's factories.
#pragma once

#include "platform/io/io.h"

// The kit's entry point with every component installed.
NTSTATUS ComstrandDriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);
