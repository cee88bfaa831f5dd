// The stored-secret cipher: secrets kept in the registry (the TLS
// certificate password) are enciphered with RC4 under the caller's key and,
// on request, written as Base64 text. ZVEncrypt and ZVDecrypt return a
// count (0 or more) or one of the negative results below.
#pragma once

#include "platform/ke/pool.h"

enum ZVCryptResult : int {
  ZVCRYPT_BAD_ARGUMENT = -1,           // key or data missing, or a negative length
  ZVCRYPT_SHORT_KEY = -2,              // key shorter than ZVCRYPT_KEY_BYTES
  ZVCRYPT_DATA_BUFFER_TOO_SMALL = -4,  // data buffer too small
  ZVCRYPT_BUFFER_TOO_SMALL = -5,       // output or decode buffer too small, or no memory
  ZVCRYPT_BAD_TEXT = -6,               // the Base64 text cannot be decoded
};

// Only the first 16 key bytes are used; a shorter key is refused.
constexpr int ZVCRYPT_KEY_BYTES = 16;
// Room that the data buffer must have beyond the data.
constexpr int ZVCRYPT_SLACK = 32;
// Pool tag of the working buffers the routines allocate (and always free).
constexpr ULONG ZVCRYPT_POOL_TAG = PoolTag("ZVcr");

// Room a Base64 destination must have for dataLength bytes of plaintext:
// ((dataLength + 34) div 3) x 4 bytes, the NUL included.
constexpr LONGLONG ZVEncryptTextRoom(LONGLONG dataLength) { return (dataLength + 34) / 3 * 4; }

// Enciphers dataLength bytes of data (in a buffer of dataBufferSize bytes,
// which must be at least dataLength + 32).
//  - textBufferSize 0: raw output. The ciphertext replaces the plaintext in
//    data, or is left in workingBuffer when one is given (it must hold
//    dataLength + 32 bytes). Result: dataLength.
//  - textBufferSize not 0: Base64 output into textBuffer, or into data when
//    textBuffer is null; the buffer written must hold
//    ZVEncryptTextRoom(dataLength) bytes (textBufferSize, or dataBufferSize
//    for data). Result: characters written before the NUL.
// Passive level or DISPATCH_LEVEL (working buffers come from non-paged pool).
int ZVEncrypt(int keyLength, const UCHAR* key, int dataLength, UCHAR* data, int dataBufferSize,
              UCHAR* workingBuffer, int textBufferSize, char* textBuffer);

// Deciphers what ZVEncrypt wrote. data holds inputLength bytes of
// ciphertext when decodeBufferSize is 0, or a Base64 text of inputLength
// characters otherwise; dataBufferSize must cover the input and, for Base64
// input, (inputLength div 4) x 3 bytes, as must decodeBufferSize. The
// plaintext goes to outputBuffer when one is given, else into data. Result:
// the plaintext's length in bytes (0 for an empty text).
// Passive level or DISPATCH_LEVEL.
int ZVDecrypt(int keyLength, const UCHAR* key, int inputLength, UCHAR* data, int dataBufferSize,
              UCHAR* outputBuffer, int decodeBufferSize, UCHAR* decodeBuffer);
