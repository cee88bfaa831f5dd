#include "net/tcp_socket.h"
#include "redirector/dce_redirector.h"

// The connection's chain starts at the TCP socket factory.
DCERedirectorFactory dceRedirectorFactory(&tcpSocketFactory);
