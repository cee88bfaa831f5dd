// The interface through which lookup results arrive, and the statuses a
// lookup ends with.
#pragma once

#include "net/host_record.h"

class DNSMessage;

// DNSStatus: the int status of a lookup result. The texts of SocketErrorText
// follow what each status means here.
constexpr int DNS_ANSWER = 0;           // a response or a local answer arrived
constexpr int DNS_FORMAT_ERROR = 1;     // every server answered "format error"
constexpr int DNS_SERVER_FAILURE = 2;   // the name was not found, on every search suffix
constexpr int DNS_NAME_ERROR = 3;       // no usable answer in time (or every server failed)
constexpr int DNS_NOT_IMPLEMENTED = 4;  // every server answered "not implemented"
constexpr int DNS_REFUSED = 5;          // every server refused the query
// Negative values are socket results: a move to the next suffix failed.

class DNSListener {
 public:
  // On the resolver's thread, with no resolver lock held. message and host
  // belong to the resolver and are valid only during the call; cookie is the
  // caller's value from DNSResolver::Query.
  virtual void DNSMessageReceived(int status, DNSMessage* message, HostRecord* host, void* cookie) = 0;

 protected:
  ~DNSListener() = default;
};
