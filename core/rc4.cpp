#include "core/rc4.h"

#include "core/secure_wipe.h"

void Rc4Init(Rc4State* state, const UCHAR* key, SIZE_T keyLength) {
  for (int n = 0; n < 256; ++n) state->s[n] = static_cast<UCHAR>(n);
  UCHAR j = 0;
  for (int n = 0; n < 256; ++n) {
    j = static_cast<UCHAR>(j + state->s[n] + key[static_cast<SIZE_T>(n) % keyLength]);
    UCHAR t = state->s[n];
    state->s[n] = state->s[j];
    state->s[j] = t;
  }
  state->i = 0;
  state->j = 0;
}

void Rc4Crypt(Rc4State* state, const UCHAR* in, UCHAR* out, SIZE_T length) {
  UCHAR i = state->i;
  UCHAR j = state->j;
  for (SIZE_T n = 0; n < length; ++n) {
    i = static_cast<UCHAR>(i + 1);
    j = static_cast<UCHAR>(j + state->s[i]);
    UCHAR t = state->s[i];
    state->s[i] = state->s[j];
    state->s[j] = t;
    out[n] = static_cast<UCHAR>(in[n] ^ state->s[static_cast<UCHAR>(state->s[i] + state->s[j])]);
  }
  state->i = i;
  state->j = j;
}

void Rc4Clear(Rc4State* state) { SecureWipe(state, sizeof(*state)); }
