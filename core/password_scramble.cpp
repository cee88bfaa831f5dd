#include "core/password_scramble.h"

#include "core/global_heaps.h"
#include "core/scramble_codec.h"
#include "core/scramble_settings.h"
#include "core/secure_wipe.h"

namespace {

// The key stream lives in a buffer of (both lengths + 8) bytes.
class KeyStream {
 public:
  KeyStream(const char* context, const char* userName)
      : length_(ScrambleKeyLength(context, userName)),
        bytes_(static_cast<UCHAR*>(HeapAllocate(registryHeap, length_ + 8))) {
    if (bytes_ != nullptr) BuildScrambleKey(context, userName, bytes_);
  }
  ~KeyStream() {
    if (bytes_ == nullptr) return;
    SecureWipe(bytes_, length_ + 8);
    HeapFree(registryHeap, bytes_);
  }
  KeyStream(const KeyStream&) = delete;
  KeyStream& operator=(const KeyStream&) = delete;

  bool Valid() const { return bytes_ != nullptr; }
  const UCHAR* Bytes() const { return bytes_; }
  SIZE_T Length() const { return length_; }

 private:
  SIZE_T length_;
  UCHAR* bytes_;
};

}  // namespace

bool ScramblePassword(const char* context, const char* userName, char* buffer) {
  if (buffer == nullptr) return false;
  if (buffer[0] == '\0') return true;
  const UCHAR start = ReadPasswordScrambleStart();
  KeyStream key(context, userName);
  if (!key.Valid()) return false;
  ScrambleText(key.Bytes(), key.Length(), start, buffer);
  return true;
}

bool UnscramblePassword(const char* context, const char* userName, char* buffer) {
  if (buffer == nullptr) return false;
  if (buffer[0] == '\0') return true;
  const UCHAR start = ReadPasswordScrambleStart();
  KeyStream key(context, userName);
  if (!key.Valid()) return false;
  UnscrambleText(key.Bytes(), key.Length(), start, buffer);
  return true;
}
