// Wiping memory that held a secret (a clear password, a key, a key stream or
// a cipher state) before it is freed or goes out of scope. The stores go
// through a volatile pointer, so the compiler cannot drop them as dead.
#pragma once

#include "platform/ke/ntdef.h"

// Overwrites bytes bytes at p with zeros; p may be null when bytes is 0.
// Any IRQL.
void SecureWipe(void* p, SIZE_T bytes);
