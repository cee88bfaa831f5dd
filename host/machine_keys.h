// The keys of the machine that the driver reads beside its own, as the host
// loads them before any registry file: a file then needs only the driver's
// keys (the unit keys under the service's Devices key, the global key and
// the ports' keys).
#pragma once

#include <string>

// Loads them into the registry; false with the reason in error.
bool LoadMachineKeys(std::string* error);
