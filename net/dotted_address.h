// Dotted IPv4 addresses: a text is an address only when it is exactly four
// decimal parts of at most 255 separated by single dots; anything else is a
// name (or, for a configuration value, an error).
#pragma once

#include "platform/ke/ntdef.h"

// Skips leading blanks and tabs, then reads four parts. On success stores the
// address in host byte order (first part most significant) and the place
// after the fourth part in *end. Text after the address is left to the
// caller: see ParseDottedAddress for the exact form.
bool ReadDottedAddress(const char* text, ULONG* out, const char** end);

// The whole text (after leading blanks and tabs, and before any trailing
// ones) must be the address: "10.1.2.3.example.com" and "10.1.2" are names.
bool ParseDottedAddress(const char* text, ULONG* out);
