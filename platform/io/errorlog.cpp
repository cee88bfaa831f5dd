// Error-log entries: allocation, and the decoding of a written entry into the
// event log's record. Strings are read only inside the entry.
#include "platform/io/errorlog.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/io/internal.h"
#include "platform/ke/pool.h"

namespace {
constexpr ULONG kTag = PoolTag("IoEl");

struct Header {
  PVOID ioObject;
  ULONG size;
  ULONG pad;
};

std::mutex gLock;
std::function<void(const platform::io::EventLogEntry&)> gSink;
std::vector<platform::io::EventLogEntry> gEntries;

Header* HeaderOf(PVOID entry) { return reinterpret_cast<Header*>(static_cast<char*>(entry) - sizeof(Header)); }

std::string SourceName(PVOID ioObject) {
  if (!ioObject) return "(none)";
  USHORT type = *static_cast<USHORT*>(ioObject);
  if (type == IO_TYPE_DRIVER) {
    auto* d = static_cast<PDRIVER_OBJECT>(ioObject);
    return platform::io::Narrow(platform::io::FromUnicodeString(&d->DriverName));
  }
  if (type == IO_TYPE_DEVICE) {
    auto* b = platform::io::BlockOf(static_cast<PDEVICE_OBJECT>(ioObject));
    if (!b->name.empty()) return platform::io::Narrow(b->name);
    return platform::io::Narrow(platform::io::FromUnicodeString(&b->device.DriverObject->DriverName));
  }
  return "(unknown)";
}
}  // namespace

PVOID IoAllocateErrorLogEntry(PVOID ioObject, UCHAR entrySize) {
  if (!ioObject || entrySize < sizeof(IO_ERROR_LOG_PACKET) || entrySize > ERROR_LOG_MAXIMUM_SIZE) return nullptr;
  void* p = ExAllocatePoolWithTag(NonPagedPool, sizeof(Header) + entrySize, kTag);
  if (!p) return nullptr;
  std::memset(p, 0, sizeof(Header) + entrySize);
  auto* h = static_cast<Header*>(p);
  h->ioObject = ioObject;
  h->size = entrySize;
  return h + 1;
}

void IoFreeErrorLogEntry(PVOID elEntry) {
  if (elEntry) ExFreePoolWithTag(HeaderOf(elEntry), kTag);
}

void IoWriteErrorLogEntry(PVOID elEntry) {
  if (!elEntry) return;
  Header* h = HeaderOf(elEntry);
  auto* packet = static_cast<IO_ERROR_LOG_PACKET*>(elEntry);
  const auto* bytes = static_cast<const UCHAR*>(elEntry);
  const SIZE_T size = h->size;
  platform::io::EventLogEntry e;
  e.source = SourceName(h->ioObject);
  e.majorFunctionCode = packet->MajorFunctionCode;
  e.retryCount = packet->RetryCount;
  e.eventCategory = packet->EventCategory;
  e.errorCode = packet->ErrorCode;
  e.uniqueErrorValue = packet->UniqueErrorValue;
  e.finalStatus = packet->FinalStatus;
  e.sequenceNumber = packet->SequenceNumber;
  e.ioControlCode = packet->IoControlCode;
  e.deviceOffset = packet->DeviceOffset.QuadPart;
  const SIZE_T dumpAt = offsetof(IO_ERROR_LOG_PACKET, DumpData);
  SIZE_T dump = packet->DumpDataSize;
  if (dumpAt + dump > size) dump = size - dumpAt;
  e.dumpData.assign(bytes + dumpAt, bytes + dumpAt + dump);
  SIZE_T at = packet->StringOffset;
  for (USHORT i = 0; i < packet->NumberOfStrings && at + 1 < size; ++i) {
    std::u16string s;
    while (at + 1 < size) {
      char16_t c;
      std::memcpy(&c, bytes + at, 2);
      at += 2;
      if (c == 0) break;
      s.push_back(c);
    }
    e.strings.push_back(platform::io::Narrow(s));
  }
  IoFreeErrorLogEntry(elEntry);

  std::function<void(const platform::io::EventLogEntry&)> sink;
  {
    std::lock_guard<std::mutex> hold(gLock);
    if (gEntries.size() >= 256) gEntries.erase(gEntries.begin());
    gEntries.push_back(e);
    sink = gSink;
  }
  if (sink)
    sink(e);
  else
    std::fprintf(stderr, "event log: %s\n", e.Text().c_str());
}

namespace platform::io {

std::string EventLogEntry::Text() const {
  char head[512];
  std::snprintf(head, sizeof head,
                "source=%s error=0x%08X unique=%u final=0x%08X major=0x%02X retry=%u sequence=%u ioctl=0x%08X "
                "offset=%lld category=%u",
                source.c_str(), static_cast<ULONG>(errorCode), uniqueErrorValue, static_cast<ULONG>(finalStatus),
                majorFunctionCode, retryCount, sequenceNumber, ioControlCode, static_cast<long long>(deviceOffset),
                eventCategory);
  std::string out = head;
  out += " dump=";
  for (UCHAR b : dumpData) {
    char x[3];
    std::snprintf(x, sizeof x, "%02X", b);
    out += x;
  }
  out += " strings=[";
  for (SIZE_T i = 0; i < strings.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + strings[i] + "\"";
  }
  out += "]";
  return out;
}

void SetEventLogSink(std::function<void(const EventLogEntry&)> sink) {
  std::lock_guard<std::mutex> hold(gLock);
  gSink = std::move(sink);
}

std::vector<EventLogEntry> EventLogEntries() {
  std::lock_guard<std::mutex> hold(gLock);
  return gEntries;
}

void ClearEventLogEntries() {
  std::lock_guard<std::mutex> hold(gLock);
  gEntries.clear();
}

}  // namespace platform::io
