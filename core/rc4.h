// The RC4 stream cipher as published: the key schedule over a key of 1 to
// 256 bytes, then a key stream XORed onto the data. Encryption and
// decryption are the same operation. Used by the stored-secret cipher.
#pragma once

#include "platform/ke/ntdef.h"

struct Rc4State {
  UCHAR s[256];
  UCHAR i;
  UCHAR j;
};

// Runs the key schedule on keyLength bytes of key (1 to 256).
void Rc4Init(Rc4State* state, const UCHAR* key, SIZE_T keyLength);

// XORs the next length bytes of the key stream onto in and writes them to
// out; in and out may be the same buffer.
void Rc4Crypt(Rc4State* state, const UCHAR* in, UCHAR* out, SIZE_T length);

// Wipes the state, which is key material.
void Rc4Clear(Rc4State* state);
