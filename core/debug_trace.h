// The trace registry: every port's data and messages go to the trace
// buffers of the readers that user-mode tools opened. Costs one unlocked
// test while nobody reads. Runs at PASSIVE_LEVEL (the registry's mutex).
#pragma once

#include <atomic>
#include <vector>

#include "core/global_objects.h"
#include "core/list_node.h"
#include "core/sync.h"
#include "core/trace_buffer.h"

class DebugTrace {
 public:
  DebugTrace();
  ~DebugTrace();
  DebugTrace(const DebugTrace&) = delete;
  DebugTrace& operator=(const DebugTrace&) = delete;

  // Length 0: data is a NUL-terminated text.
  void Write(ULONG kind, const char* portName, ULONG length, const void* data);
  // Null when there is no memory or the file object has a reader already.
  TraceBuffer* AddReader(ULONG capacity, PVOID fileObject);
  bool RemoveReader(PVOID fileObject);
  void ResetReader(PVOID fileObject);
  void SetPortFilter(PVOID fileObject, const char* text, ULONG maxLength);
  void SetEcho(PVOID fileObject, bool on, const char* prefix);
  int ReaderCount() const { return readers_.load(std::memory_order_relaxed); }
  // A copy of a reader's whole buffer (header and record area) taken while
  // no record is being written: what a reader in this process parses, as
  // the writers do not wait for it. False for an unknown reader.
  bool CopyReader(PVOID fileObject, std::vector<UCHAR>* out);

  // The host program's own view of the ports' text messages: the sink
  // receives each one (kind 3), readers or not, on the writer's thread at
  // PASSIVE_LEVEL, and must not block. Set before the driver loads, cleared
  // after it unloads; nullptr turns it off.
  using MessageSink = void (*)(const char* portName, const char* text, ULONG length);
  static void SetMessageSink(MessageSink sink);

 private:
  struct Entry;
  Entry* Find(PVOID fileObject);
  ListNode entries_;
  std::atomic<int> readers_{0};  // changed under the mutex; Write tests it unlocked
  MutexHolder mutex_ = nullptr;
};

extern GlobalObject<DebugTrace> debugTrace;

// The current local time as the record's time field: year, month (1-12),
// day of the week, day, hour, minute, second, milliseconds.
void GetLocalTimeFields(USHORT fields[8]);
