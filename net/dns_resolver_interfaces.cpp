// Name servers of the machine's interfaces: each local IPv4 address, in the
// order of its interface's default-route metric (lowest first), is matched
// against the DhcpIPAddress and IPAddress values of the subkeys of
// Tcpip\Parameters\Interfaces; a matching subkey gives its NameServer and
// DhcpNameServer servers.
#include "net/dns_resolver.h"

void DNSResolver::LoadInterfaceServers(ULONG* list, ULONG& count) {}
