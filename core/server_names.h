// The names in a port's server list that the port does not dial, and the
// words that tell why, shared by the port, the host's registry check and the
// tool so that all three say the same of one text: an IPv6 address (two
// colons or more; addresses are IPv4 throughout the stack), and a host and
// a port written with one colon ("127.0.0.1:7007"), where the port belongs
// in brackets after the host ("127.0.0.1[7007]").
#pragma once

#include "platform/ke/ntdef.h"

enum ServerNameForm : ULONG {
  SERVER_NAME_DIALLABLE = 0,
  SERVER_NAME_IPV6 = 1,
  // A host, one colon and 1 to 5 digits.
  SERVER_NAME_COLON_PORT = 2,
};

// The form of the `length` characters at `name` (one name of a list, its
// bracketed port and separators not part of it).
ServerNameForm ServerNameFormOf(const char* name, SIZE_T length);

// Why such a name is not dialled, naming it, into `out` (at most size - 1
// characters and a NUL; empty for a name that is dialled):
//   IPv6 addresses are not supported (::1)
//   host and port written with a colon (127.0.0.1:7007): write the port in brackets: 127.0.0.1[7007]
void DescribeServerName(const char* name, SIZE_T length, char* out, SIZE_T size);

// The same without the name, for a line that names it already:
//   IPv6 addresses are not supported
//   write the port in brackets: 127.0.0.1[7007]
void ServerNameAdvice(const char* name, SIZE_T length, char* out, SIZE_T size);

// Whether a dial text names no host although it holds more than separators:
// what stands before its bracketed port is only blanks, tabs and commas
// ("[7007]", " , (7007)").
bool ServerListLacksHost(const char* text);

// The words for such a text: "the host is missing ([7007])".
void DescribeMissingHost(const char* text, char* out, SIZE_T size);
