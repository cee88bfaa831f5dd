#include "core/status_block.h"

#include <cstring>
#include <new>

#include "platform/ke/pool.h"

namespace {
constexpr ULONG kBlockTag = PoolTag("DCEM");

void Put32(UCHAR* p, ULONG v) { std::memcpy(p, &v, 4); }
}  // namespace

ULONG StatusBlock::RecordSizeOf(StatusKind kind) {
  switch (kind) {
    case StatusKind::PortActivity:
      return kPortActivityRecordSize;
    case StatusKind::ConnectionInfo:
      return kConnectionInfoRecordSize;
    case StatusKind::PortActivityFlags:
      return kPortActivityFlagRecordSize;
    case StatusKind::ConnectionInfoFlags:
      return kConnectionInfoFlagRecordSize;
  }
  return 0;
}

ULONG StatusBlockSizeFor(StatusKind kind, ULONG records) {
  ULONG s = StatusBlock::RecordSizeOf(kind);
  return records == 0 ? kStatusHeaderSize + s : kStatusHeaderSize + (records + 2) * s;
}

StatusBlock::StatusBlock(StatusKind kind, UCHAR* data, ULONG size, ULONG recordSize)
    : kind_(kind), data_(data), size_(size), recordSize_(recordSize) {
  for (ULONG& o : offsets_) o = kStatusHeaderSize;
}

StatusBlock::~StatusBlock() { ExFreePoolWithTag(data_, kBlockTag); }

void StatusBlock::AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }

void StatusBlock::Release() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    this->~StatusBlock();
    ExFreePoolWithTag(this, kBlockTag);
  }
}

void StatusBlock::InitRecord(UCHAR* record) const {
  std::memset(record, 0, recordSize_);
  switch (kind_) {
    case StatusKind::ConnectionInfo:
      Put32(record + conninfo::kCode, 4);
      break;
    case StatusKind::PortActivityFlags:
      Put32(record, kPortActivityFlagCount);
      break;
    case StatusKind::ConnectionInfoFlags:
      Put32(record, kConnectionInfoFlagCount);
      break;
    default:
      break;
  }
}

StatusBlock* StatusBlock::Build(StatusKind kind, const UCHAR* portMap, const StatusBlock* old) {
  ULONG n = 0;
  for (ULONG i = 0; i < kStatusPortCount; ++i)
    if (portMap[i]) ++n;
  ULONG recordSize = RecordSizeOf(kind);
  ULONG size = StatusBlockSizeFor(kind, n);
  void* self = ExAllocatePoolWithTag(NonPagedPool, sizeof(StatusBlock), kBlockTag);
  if (!self) return nullptr;
  auto* data = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, size, kBlockTag));
  if (!data) {
    ExFreePoolWithTag(self, kBlockTag);
    return nullptr;
  }
  std::memset(data, 0, size);
  auto* b = new (self) StatusBlock(kind, data, size, recordSize);
  Put32(data, kStatusBlockVersion);
  b->InitRecord(data + kStatusHeaderSize);
  for (ULONG i = 0; i < kStatusPortCount; ++i) {
    if (portMap[i]) {
      ++b->count_;
      b->offsets_[i] = kStatusHeaderSize + b->count_ * recordSize;
      b->InitRecord(data + b->offsets_[i]);
    }
    Put32(data + 8 + 4 * i, b->offsets_[i]);
  }
  Put32(data + 4, b->count_);
  if (old && old->kind_ == kind) {
    for (ULONG i = 0; i < kStatusPortCount; ++i) {
      if (b->offsets_[i] == kStatusHeaderSize || old->offsets_[i] == kStatusHeaderSize) continue;
      UCHAR* to = data + b->offsets_[i];
      std::memcpy(to, old->data_ + old->offsets_[i], recordSize);
      if (kind == StatusKind::ConnectionInfo) {
        // A client may have written into its mapping: every text ends in its field.
        using namespace conninfo;
        const ULONG texts[][2] = {{kCloseMessage, kCloseMessageSize}, {kDetailText, kDetailTextSize},
                                  {kNameText, kNameTextSize},         {kNoteText, kNoteTextSize},
                                  {kDetailShort, kDetailShortSize},   {kDetailLong, kDetailLongSize},
                                  {kCipherName, kCipherNameSize}};
        for (auto& t : texts) to[t[0] + t[1] - 1] = 0;
      }
    }
  }
  return b;
}

StatusBlock* StatusBlock::NewFlagBlock(StatusKind kind) {
  UCHAR all[kStatusPortCount];
  std::memset(all, 1, sizeof(all));
  return Build(kind, all, nullptr);
}

UCHAR* StatusBlock::Record(ULONG portIndex) const {
  if (portIndex >= kStatusPortCount) return data_ + kStatusHeaderSize;
  return data_ + offsets_[portIndex];
}

bool StatusBlock::IsDefaultRecord(ULONG portIndex) const {
  return portIndex >= kStatusPortCount || offsets_[portIndex] == kStatusHeaderSize;
}

ULONG StatusBlock::FlagCount() const {
  if (kind_ == StatusKind::PortActivityFlags) return kPortActivityFlagCount;
  if (kind_ == StatusKind::ConnectionInfoFlags) return kConnectionInfoFlagCount;
  return 0;
}

bool StatusBlock::SetEventFlag(ULONG portIndex, ULONG code) {
  if (portIndex >= kStatusPortCount || code >= FlagCount()) return false;
  // Fixed layout: the record of port p is at 16392 + (p + 1) x record size.
  UCHAR* flag = data_ + kStatusHeaderSize + (portIndex + 1) * recordSize_ + 4 + 4 * code;
  std::atomic_ref<ULONG>(*reinterpret_cast<ULONG*>(flag)).exchange(1);
  return true;
}

LONG PortIndexFromName(const char* name) {
  if (!name) return -1;
  size_t len = std::strlen(name);
  size_t start = len;
  while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9') --start;
  if (start == len) return -1;
  ULONG value = 0;
  for (size_t i = start; i < len; ++i) value = value * 10 + static_cast<ULONG>(name[i] - '0');
  return static_cast<LONG>(value) - 1;
}
