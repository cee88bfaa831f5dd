#include "core/secret_cipher.h"

#include <cstring>

#include "core/base64.h"
#include "core/rc4.h"
#include "core/secure_wipe.h"

namespace {

constexpr ULONG kWorkTag = ZVCRYPT_POOL_TAG;

UCHAR* AllocateWork(LONGLONG bytes) {
  return static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, static_cast<SIZE_T>(bytes), kWorkTag));
}

// Working buffers may hold plaintext; they are wiped before they go back.
void FreeWork(UCHAR* p, LONGLONG bytes) {
  if (p == nullptr) return;
  SecureWipe(p, static_cast<SIZE_T>(bytes));
  ExFreePoolWithTag(p, kWorkTag);
}

}  // namespace

int ZVEncrypt(int keyLength, const UCHAR* key, int dataLength, UCHAR* data, int dataBufferSize,
              UCHAR* workingBuffer, int textBufferSize, char* textBuffer) {
  if (key == nullptr || data == nullptr || dataLength < 0) return ZVCRYPT_BAD_ARGUMENT;
  if (keyLength < ZVCRYPT_KEY_BYTES) return ZVCRYPT_SHORT_KEY;

  const LONGLONG workBytes = static_cast<LONGLONG>(dataLength) + ZVCRYPT_SLACK;
  if (dataBufferSize < workBytes) return ZVCRYPT_DATA_BUFFER_TOO_SMALL;

  const bool text = textBufferSize != 0;
  // The text goes to the text buffer or, without one, over the data: the
  // room is checked on the buffer that is written.
  char* const textOut = textBuffer != nullptr ? textBuffer : reinterpret_cast<char*>(data);
  const int textRoom = textBuffer != nullptr ? textBufferSize : dataBufferSize;
  if (text && textRoom < ZVEncryptTextRoom(dataLength)) return ZVCRYPT_BUFFER_TOO_SMALL;

  UCHAR* allocated = nullptr;
  UCHAR* work = workingBuffer;
  if (work == nullptr) {
    allocated = AllocateWork(workBytes);
    if (allocated == nullptr) return ZVCRYPT_BUFFER_TOO_SMALL;
    work = allocated;
  }

  Rc4State state;
  Rc4Init(&state, key, ZVCRYPT_KEY_BYTES);
  Rc4Crypt(&state, data, work, static_cast<SIZE_T>(dataLength));
  Rc4Clear(&state);

  int result;
  if (text) {
    result = Base64Encode(work, dataLength, textOut, textRoom);
  } else {
    if (allocated != nullptr) std::memcpy(data, work, static_cast<SIZE_T>(dataLength));
    result = dataLength;
  }
  FreeWork(allocated, workBytes);
  return result;
}

int ZVDecrypt(int keyLength, const UCHAR* key, int inputLength, UCHAR* data, int dataBufferSize,
              UCHAR* outputBuffer, int decodeBufferSize, UCHAR* decodeBuffer) {
  if (key == nullptr || data == nullptr || inputLength < 0) return ZVCRYPT_BAD_ARGUMENT;
  if (keyLength < ZVCRYPT_KEY_BYTES) return ZVCRYPT_SHORT_KEY;

  const bool text = decodeBufferSize != 0;
  const int most = inputLength / 4 * 3;
  if (text && decodeBufferSize < most) return ZVCRYPT_BUFFER_TOO_SMALL;
  // The data buffer must hold the input it is said to hold; that also
  // covers the plaintext of a text, which is never longer than `most`.
  if (dataBufferSize < inputLength) return ZVCRYPT_DATA_BUFFER_TOO_SMALL;

  UCHAR* allocatedDecode = nullptr;
  const LONGLONG allocatedDecodeBytes = static_cast<LONGLONG>(most) + 1;
  UCHAR* decode = decodeBuffer;
  int decodeRoom = decodeBufferSize;
  if (text && decode == nullptr) {
    allocatedDecode = AllocateWork(allocatedDecodeBytes);
    if (allocatedDecode == nullptr) return ZVCRYPT_BUFFER_TOO_SMALL;
    decode = allocatedDecode;
    decodeRoom = most + 1;
  }

  UCHAR* allocatedOutput = nullptr;
  const LONGLONG allocatedOutputBytes = inputLength > 0 ? inputLength : 1;
  UCHAR* output = outputBuffer;
  if (output == nullptr) {
    if (text) {
      output = data;
    } else {
      allocatedOutput = AllocateWork(allocatedOutputBytes);
      if (allocatedOutput == nullptr) {
        FreeWork(allocatedDecode, allocatedDecodeBytes);
        return ZVCRYPT_BUFFER_TOO_SMALL;
      }
      output = allocatedOutput;
    }
  }

  Rc4State state;
  Rc4Init(&state, key, ZVCRYPT_KEY_BYTES);

  int result = inputLength;
  const UCHAR* cipher = data;
  if (text) {
    // An empty text is the empty secret; only an undecodable one fails.
    result = Base64Decode(reinterpret_cast<const char*>(data), inputLength, decode, decodeRoom);
    if (result < 0) result = ZVCRYPT_BAD_TEXT;
    cipher = decode;
  }
  if (result >= 0) {
    Rc4Crypt(&state, cipher, output, static_cast<SIZE_T>(result));
    if (allocatedOutput != nullptr) std::memcpy(data, allocatedOutput, static_cast<SIZE_T>(result));
  }
  Rc4Clear(&state);
  FreeWork(allocatedOutput, allocatedOutputBytes);
  FreeWork(allocatedDecode, allocatedDecodeBytes);
  return result;
}
