// Descriptors the host keeps for itself and its administrators: how many
// this process may still open, and how many of those no other user's
// clients may take, whether by connecting to the host or by requests that
// make it open sockets (connections, listening ports).
#pragma once

#include <functional>
#include <string>

namespace platform::io {

// Descriptors this process may still open under its limit (0 when that
// cannot be told, which is when there are none).
long FreeDescriptors();
// Descriptors kept for the host and its administrators' connections: 128,
// or an eighth of the limit when that is more.
long DescriptorsKept();
// Whether a non-administrator's client may take another descriptor: more
// than DescriptorsKept() are free.
bool DescriptorsToSpare();
// Raises this process's soft limit on descriptors to its hard limit (at
// most 1048576); false when it could not.
bool RaiseDescriptorLimit();

class Process;

// The host's log as the device socket server has it: the client whose
// request made the line come, the kind of event, the line.
using DescriptorLog = std::function<void(const Process* client, const char* kind, const std::string& line)>;

// Whether a client `process`, which `who` names ("client PID (IMAGE, user
// NAME)"), may make the host hold one more descriptor for `what` ("a
// connection"): always an administrator's, others while DescriptorsToSpare().
// A refusal that begins a shortage is told to `log` ("WHO: WHAT refused: N
// descriptors are free, and K are kept for the host and its
// administrators"); the next one only once a quarter more than the kept ones
// were free meanwhile, so that a flood at the edge writes one line. One
// shortage for the whole process, whatever the descriptors were for.
bool ClientMayTakeDescriptor(const Process& process, const std::string& who, const std::string& what,
                             const DescriptorLog& log);

// Where refusals of requests (below) are told: the device socket server's
// log while it runs; none (nothing told) otherwise.
void SetDescriptorLog(DescriptorLog log);

// For a request that the calling thread runs for a client process (the
// current process): whether it may make the host open a socket for `what`
// ("an auto-configuration session"), by ClientMayTakeDescriptor, telling
// the log set above. A thread that runs for no client process may.
bool RequestMayOpenSocket(const std::string& what);

}  // namespace platform::io
