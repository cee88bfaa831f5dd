// Base64 text form (RFC 4648, standard alphabet, "=" padding) of the
// stored-secret cipher.
#pragma once

#include "platform/ke/ntdef.h"

// Characters that Base64Encode writes for length bytes, without the NUL.
constexpr int Base64EncodedLength(int length) { return (length + 2) / 3 * 4; }

// Encodes length bytes of data into text: four characters per three bytes,
// a final group of one or two bytes padded with "==" or "=", then a NUL.
// Returns the number of characters before the NUL, or -1 when length is
// negative or textSize cannot hold the text and its NUL (nothing written).
int Base64Encode(const UCHAR* data, int length, char* text, int textSize);

// Decodes the first length characters of text (fewer when a NUL comes
// first) into out. Blanks and tabs at the start and blanks, tabs, CR, LF
// and "-" at the end are dropped (the end never below four characters); the
// rest must be whole groups of four characters of the alphabet, with "="
// only in the last one or two places of the last group. Returns the number
// of bytes written (0 for an empty text), or -1 for a text that cannot be
// decoded or that decodes to more than outSize bytes; out may then be
// partly written.
int Base64Decode(const char* text, int length, UCHAR* out, int outSize);
