// The status blocks shared with user-mode tools: a header of 4096 record
// offsets, a default record, one record per present port and a slack record;
// and the flag blocks in which clients see which event hit which port.
//
// The byte layout is the interface that tools read. The driver keeps its own
// copy of the offsets and counts beside each block and never reads back what
// it published, so nothing a client writes changes where the driver writes.
#pragma once

#include <atomic>

#include "platform/ke/ntdef.h"

constexpr ULONG kStatusPortCount = 4096;
constexpr ULONG kStatusHeaderSize = 8 + 4 * kStatusPortCount;  // 16392: also the default record's offset
constexpr ULONG kStatusBlockVersion = 2;

constexpr ULONG kPortActivityRecordSize = 16;
constexpr ULONG kConnectionInfoRecordSize = 696;
constexpr ULONG kPortActivityFlagCount = 1;
constexpr ULONG kConnectionInfoFlagCount = 7;
constexpr ULONG kPortActivityFlagRecordSize = 4 + 4 * kPortActivityFlagCount;      // 8
constexpr ULONG kConnectionInfoFlagRecordSize = 4 + 4 * kConnectionInfoFlagCount;  // 32

// ConnectionInfo record field offsets.
namespace conninfo {
constexpr ULONG kState = 0, kCode = 4, kNumber1 = 8, kNumber2 = 12, kNumber3 = 16, kNumber4 = 20, kNumber5 = 24,
                kComPortControl = 28, kDetailFlag = 32, kDetailNumber = 36, kCloseMessage = 40, kDetailText = 168,
                kNameText = 296, kNoteText = 360, kDetailShort = 488, kDetailLong = 512, kReserved = 640,
                kConnected = 644, kStatus = 648, kRemotePort = 652, kRemoteAddress = 656, kCipherBits = 660,
                kCipherName = 664;
constexpr ULONG kCloseMessageSize = 128, kDetailTextSize = 128, kNameTextSize = 64, kNoteTextSize = 128,
                kDetailShortSize = 24, kDetailLongSize = 128, kCipherNameSize = 32;
}  // namespace conninfo

// PortActivity record field offsets.
namespace activity {
constexpr ULONG kOpen = 0, kLineState = 4, kRxActive = 8, kTxActive = 12;
}

enum class StatusKind { PortActivity, ConnectionInfo, PortActivityFlags, ConnectionInfoFlags };

// One block and the driver's own description of it. Reference-counted: the
// table holds one reference to its current block, each client that maps it
// another; the last release frees it.
class StatusBlock {
 public:
  // A block for the ports whose bytes in portMap (4096 bytes) are non-zero,
  // taking over the records of ports present in `old` too. Null on no memory.
  static StatusBlock* Build(StatusKind kind, const UCHAR* portMap, const StatusBlock* old);
  // A flag block with a record for every port. Null on no memory.
  static StatusBlock* NewFlagBlock(StatusKind kind);

  void AddRef();
  void Release();

  StatusKind Kind() const { return kind_; }
  UCHAR* Data() const { return data_; }
  // The number of bytes clients map: the allocation size.
  ULONG Size() const { return size_; }
  ULONG RecordSize() const { return recordSize_; }
  ULONG Count() const { return count_; }

  // The record of a port index; indexes above 4095 (-1 too) give the default record.
  UCHAR* Record(ULONG portIndex) const;
  bool IsDefaultRecord(ULONG portIndex) const;
  // Flag blocks: sets flag `code` of the port with an atomic exchange; false
  // (nothing set) when the port or the code is out of range.
  bool SetEventFlag(ULONG portIndex, ULONG code);
  ULONG FlagCount() const;

  static ULONG RecordSizeOf(StatusKind kind);

 private:
  StatusBlock(StatusKind kind, UCHAR* data, ULONG size, ULONG recordSize);
  ~StatusBlock();
  void InitRecord(UCHAR* record) const;

  StatusKind kind_;
  UCHAR* data_;
  ULONG size_;
  ULONG recordSize_;
  ULONG count_ = 0;
  ULONG offsets_[kStatusPortCount];
  std::atomic<long> refs_{1};
};

// The block sizes: 16392 + (n + 2) x S, or 16392 + S for an empty block.
ULONG StatusBlockSizeFor(StatusKind kind, ULONG records);
inline ULONG PortActivityBlockSize(const StatusBlock* b) { return b ? b->Size() : 0; }
inline ULONG ConnectionInfoBlockSize(const StatusBlock* b) { return b ? b->Size() : 0; }
constexpr ULONG PortActivityFlagBlockSize() { return kStatusHeaderSize + (kStatusPortCount + 2) * kPortActivityFlagRecordSize; }
constexpr ULONG ConnectionInfoFlagBlockSize() {
  return kStatusHeaderSize + (kStatusPortCount + 2) * kConnectionInfoFlagRecordSize;
}
inline StatusBlock* NewPortActivityFlagBlock() { return StatusBlock::NewFlagBlock(StatusKind::PortActivityFlags); }
inline StatusBlock* NewConnectionInfoFlagBlock() {
  return StatusBlock::NewFlagBlock(StatusKind::ConnectionInfoFlags);
}
inline void FreeStatusBlock(StatusBlock* b) {
  if (b) b->Release();
}

// COM12 -> 11; a name without trailing digits gives -1.
LONG PortIndexFromName(const char* name);
