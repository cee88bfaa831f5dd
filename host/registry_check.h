// The settings check that runs when the host has loaded its registry: one
// line for each known setting whose type or range is wrong, naming the key,
// the value, what was expected and what the driver uses instead. The
// registry itself is left as it is.
#pragma once

#include <string>
#include <vector>

std::vector<std::string> CheckRegistrySettings();

// Whether the registry names at least one unit key (Devices\CSSerial\N) the
// driver makes a COM port of.
bool RegistryDefinesPorts();
