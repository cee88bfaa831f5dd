// One reader's trace buffer: a header the reader sees (and may scribble on)
// and a record area into which records are appended, starting again from
// the beginning when the area is full. The layout is what user-mode tools
// read. The driver works only from its own copies of the header fields and
// stores them into the header after every change; the one word it reads
// back is `enabled`.
#pragma once

#include "platform/ke/ntdef.h"

constexpr ULONG TRACE_DATA_TO_PORT = 1;
constexpr ULONG TRACE_DATA_FROM_PORT = 2;
constexpr ULONG TRACE_TEXT = 3;
constexpr ULONG TRACE_MARKER = 255;

namespace trace {
constexpr ULONG kHeaderSize = 4144;  // the record area's offset
constexpr ULONG kOverhead = 4148;    // header + room for the end marker
constexpr ULONG kBitmapBytes = 4097;
constexpr ULONG kPrefixSize = 18;
constexpr ULONG kRecordHeader = 32;
// Offsets of the header fields.
constexpr ULONG kEnabled = 0, kWriteOffset = 4, kAppendCount = 8, kFilterActive = 12, kBitmap = 16, kEchoOn = 4116,
                kEchoPrefix = 4120, kCapacity = 4140;
// The capacities a reader may ask for: at most what is reasonable to lock
// into a reader's process. A record too large for the area is cut to fit.
constexpr ULONG kMinCapacity = 512;
constexpr ULONG kMaxCapacity = 16u << 20;
}  // namespace trace

class TraceBuffer {
 public:
  // Null when the capacity is out of bounds or there is no memory.
  static TraceBuffer* Create(ULONG capacity);
  ~TraceBuffer();
  static void* operator new(size_t bytes) noexcept;
  static void operator delete(void* p) noexcept;
  TraceBuffer(const TraceBuffer&) = delete;
  TraceBuffer& operator=(const TraceBuffer&) = delete;

  void Append(ULONG kind, const char* portName, ULONG length, const UCHAR* data, const USHORT time[8]);
  void Reset();
  void SetPortFilter(const char* text, ULONG maxLength);
  void SetEcho(bool on, const char* prefix);
  bool IsPortSelected(const char* portName) const;

  UCHAR* Data() const { return data_; }
  ULONG Size() const { return capacity_ + trace::kOverhead; }
  ULONG Capacity() const { return capacity_; }

  // Record size at area offset r for data of length l.
  static ULONG RecordSize(ULONG r, ULONG l) { return trace::kRecordHeader + l + ((r + l + 1) % 4); }

 private:
  explicit TraceBuffer(UCHAR* data, ULONG capacity);
  void WriteRecord(ULONG at, ULONG kind, const char* portName, ULONG length, const UCHAR* data,
                   const USHORT time[8]);
  void Echo(ULONG kind, const char* portName, ULONG length, const UCHAR* data);
  void Publish();
  UCHAR* Area() const { return data_ + trace::kHeaderSize; }

  UCHAR* data_;
  ULONG capacity_;
  ULONG writeOffset_ = 0;
  ULONG appendCount_ = 0;
  bool filterActive_ = false;
  UCHAR bitmap_[trace::kBitmapBytes];
  bool echoOn_ = false;
  char prefix_[trace::kPrefixSize] = {};
};
