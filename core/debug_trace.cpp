#include "core/debug_trace.h"

#include <atomic>
#include <cstring>

#include "core/global_heaps.h"

struct DebugTrace::Entry : ListNode {
  PVOID fileObject;
  TraceBuffer* buffer;
  static void* operator new(size_t bytes) noexcept { return HeapAllocate(traceHeap, bytes); }
  static void operator delete(void* p) noexcept { HeapFree(traceHeap, p); }
};

namespace {
std::atomic<DebugTrace::MessageSink> messageSink{nullptr};
}  // namespace

void DebugTrace::SetMessageSink(MessageSink sink) { messageSink.store(sink, std::memory_order_release); }

GlobalObject<DebugTrace> debugTrace;
namespace {
COMSTRAND_GLOBAL_ROW GlobalObjectRow debugTraceRow(GlobalRow::debugTrace, [] { debugTrace.Build(); });
}  // namespace

DebugTrace::DebugTrace() { CreateMutexObject(mutex_); }

DebugTrace::~DebugTrace() {
  while (!entries_.IsAlone()) {
    auto* e = static_cast<Entry*>(entries_.Next());
    e->Unlink();
    delete e->buffer;
    delete e;
  }
  DestroyMutexObject(mutex_);
}

DebugTrace::Entry* DebugTrace::Find(PVOID fileObject) {
  for (ListNode* n = entries_.Next(); n != &entries_; n = n->Next()) {
    auto* e = static_cast<Entry*>(n);
    if (e->fileObject == fileObject) return e;
  }
  return nullptr;
}

void DebugTrace::Write(ULONG kind, const char* portName, ULONG length, const void* data) {
  if (kind == TRACE_TEXT && data) {
    if (MessageSink sink = messageSink.load(std::memory_order_acquire)) {
      const char* text = static_cast<const char*>(data);
      sink(portName, text, length ? length : static_cast<ULONG>(std::strlen(text)));
    }
  }
  if (readers_.load(std::memory_order_relaxed) == 0) return;
  if (length == 0 && data) length = static_cast<ULONG>(std::strlen(static_cast<const char*>(data)));
  USHORT time[8];
  GetLocalTimeFields(time);
  LockMutexObject(mutex_);
  for (ListNode* n = entries_.Next(); n != &entries_; n = n->Next())
    static_cast<Entry*>(n)->buffer->Append(kind, portName, length, static_cast<const UCHAR*>(data), time);
  UnlockMutexObject(mutex_);
}

TraceBuffer* DebugTrace::AddReader(ULONG capacity, PVOID fileObject) {
  TraceBuffer* buffer = TraceBuffer::Create(capacity);
  if (!buffer) return nullptr;
  auto* e = new Entry;
  if (!e) {
    delete buffer;
    return nullptr;
  }
  e->fileObject = fileObject;
  e->buffer = buffer;
  LockMutexObject(mutex_);
  // One reader per file object: every other call names its reader by it.
  const bool taken = Find(fileObject) != nullptr;
  if (!taken) {
    ++readers_;
    e->InsertBefore(&entries_);
  }
  UnlockMutexObject(mutex_);
  if (taken) {
    delete buffer;
    delete e;
    return nullptr;
  }
  return buffer;
}

bool DebugTrace::RemoveReader(PVOID fileObject) {
  LockMutexObject(mutex_);
  Entry* e = Find(fileObject);
  if (e) {
    --readers_;
    e->Unlink();
  }
  UnlockMutexObject(mutex_);
  if (!e) return false;
  delete e->buffer;
  delete e;
  return true;
}

bool DebugTrace::CopyReader(PVOID fileObject, std::vector<UCHAR>* out) {
  LockMutexObject(mutex_);
  Entry* e = Find(fileObject);
  if (e) {
    const UCHAR* data = e->buffer->Data();
    out->assign(data, data + e->buffer->Capacity() + trace::kOverhead);
  }
  UnlockMutexObject(mutex_);
  return e != nullptr;
}

void DebugTrace::ResetReader(PVOID fileObject) {
  LockMutexObject(mutex_);
  if (Entry* e = Find(fileObject)) e->buffer->Reset();
  UnlockMutexObject(mutex_);
}

void DebugTrace::SetPortFilter(PVOID fileObject, const char* text, ULONG maxLength) {
  LockMutexObject(mutex_);
  if (Entry* e = Find(fileObject)) e->buffer->SetPortFilter(text, maxLength);
  UnlockMutexObject(mutex_);
}

void DebugTrace::SetEcho(PVOID fileObject, bool on, const char* prefix) {
  LockMutexObject(mutex_);
  if (Entry* e = Find(fileObject)) e->buffer->SetEcho(on, prefix);
  UnlockMutexObject(mutex_);
}
