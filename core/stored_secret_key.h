// The key under which the TLS certificate password is stored enciphered
// (the stored-secret cipher uses its first 16 bytes). It is the global value
// `TLSCertificatePasswordKey`, 96 hex digits; its default is the key the
// driver has always built (a 48-byte constant with a 256-byte table folded
// into it by XOR), so passwords stored before keep decoding.
// PASSIVE_LEVEL (registry access).
#pragma once

#include "platform/ke/ntdef.h"

inline constexpr char kTLSCertificatePasswordKeyValue[] = "TLSCertificatePasswordKey";
inline constexpr SIZE_T kStoredSecretKeyBytes = 48;

// The built-in key.
void BuildDefaultStoredSecretKey(UCHAR (&key)[kStoredSecretKeyBytes]);

// The configured key, or the built-in one when the value is missing or is
// not exactly 96 hex digits. The caller wipes the key after use.
void ReadStoredSecretKey(UCHAR (&key)[kStoredSecretKeyBytes]);
