// Message ids. Replies are matched on the id among other things, so an id
// must not be guessable from the ones before it: each comes from the system's
// random source rather than from a counter.
#include <random>

#include "net/dns_message.h"

USHORT NewDNSMessageId() {
  thread_local std::random_device source;
  return static_cast<USHORT>(source());
}
