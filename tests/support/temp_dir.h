// A folder of the test program's own under /tmp, mode 0755: where a test
// keeps its host's socket, registry file and links, as a host keeps them
// only in a folder that no one else may write to (others may reach in). Made at its first use and
// removed with everything in it when the program ends.
#pragma once

#include <string>

namespace testsupport {

std::string ProgramTempDir();

}  // namespace testsupport
