// The password scramble's transforms over a prepared key stream. A password
// is held as lowercase hex text: each byte p, with k the next key-stream
// byte (used cyclically), moves the chaining byte c to c XOR p XOR k, and c
// is written as two hex digits. The caller builds the key stream (and wipes
// it afterwards); password_scramble.h wraps this with the settings.
#pragma once

#include "platform/ke/ntdef.h"

// Key-stream length for a context text and a user name: both lengths added.
SIZE_T ScrambleKeyLength(const char* context, const char* userName);

// Writes ScrambleKeyLength(context, userName) key-stream bytes: the
// characters of the two texts taken alternately (context first, then the
// rest of the longer one), each folded into a running mix; then the bytes
// from the last to the first, folded on into the same mix.
void BuildScrambleKey(const char* context, const char* userName, UCHAR* key);

// Replaces the NUL-terminated password in buffer by its hex text; buffer must
// hold 2 x length + 1 bytes. An empty key stream counts as zeros.
void ScrambleText(const UCHAR* key, SIZE_T keyLength, UCHAR start, char* buffer);

// Replaces the hex text in buffer by the password it stands for, in place.
// Reading stops at the NUL, at a final single digit, or at the first pair
// that is not two lowercase hex digits; the pairs before it are decoded.
// Returns the number of password bytes written before the NUL.
SIZE_T UnscrambleText(const UCHAR* key, SIZE_T keyLength, UCHAR start, char* buffer);
