// The one bounded reader and writer of the DNS wire encoding: big-endian
// integers, character-strings and domain names with compression pointers.
// Every read and write checks the buffer's bounds first and reports failure
// by its result; nothing ever touches memory outside [data, data + capacity).
#pragma once

#include "platform/ke/ntdef.h"

class DNSBuffer {
 public:
  // The longest dotted name text a message carries, and the longest
  // character-string written.
  static constexpr ULONG kMaxName = 255;
  static constexpr ULONG kMaxWrittenString = 63;

  // A view of (reading) or a place for (writing) capacity bytes at data.
  // owns: the bytes came from DNSBufferAlloc and are freed with the buffer.
  DNSBuffer(UCHAR* data, ULONG capacity, bool owns = false)
      : data(data), capacity(capacity), position(0), ownsData(owns) {}
  virtual ~DNSBuffer();
  DNSBuffer(const DNSBuffer&) = delete;
  DNSBuffer& operator=(const DNSBuffer&) = delete;

  // Buffer objects made with new live in the message-buffer region.
  static void* operator new(SIZE_T bytes) noexcept;
  static void operator delete(void* p) noexcept;

  bool IsUsable() const { return data != nullptr && capacity != 0; }

  // Reads move the position only on success and only when advance is set.
  bool ReadU8(UCHAR& out, bool advance);
  bool ReadU16(USHORT& out, bool advance);
  bool ReadU32(ULONG& out, bool advance);
  // One character-string into dest (limit + 1 bytes) as NUL-terminated text
  // of at most limit characters; a null dest only checks and skips. A
  // compression pointer in place of the length byte is followed as in names.
  bool ReadString(char* dest, ULONG limit, bool advance);
  // One domain name into dest (limit + 1 bytes) as dotted text of at most
  // limit characters; a null dest only checks and skips.
  bool ReadName(char* dest, ULONG limit, bool advance);

  // Writes append at the position and write nothing when they fail.
  bool WriteU8(UCHAR value);
  bool WriteU16(USHORT value);
  bool WriteU32(ULONG value);
  // A character-string of at most 63 characters.
  bool WriteString(const char* text);
  // A domain name from dotted text: labels of letters, digits, '_' and '-'.
  bool WriteName(const char* text);

  ULONG Remaining() const { return position < capacity ? capacity - position : 0; }

  UCHAR* data;
  ULONG capacity;  // reading: valid bytes; writing: size of the allocation
  ULONG position;  // reading: read position; writing: bytes written
  bool ownsData;

 private:
  // Follows compression pointers from *at; on the first one sets *resume to
  // the offset after it. lowest is the lowest offset read so far, which every
  // pointer must lie strictly below, so that a chain always ends.
  bool FollowPointers(ULONG& at, ULONG& lowest, ULONG& resume, bool& followed) const;
};
