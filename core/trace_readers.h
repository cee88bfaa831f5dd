// Trace readers: the trace buffers that user-mode tools open through the
// control device, mapped into the tool's process, and the per-file list in
// which the control device keeps them. PASSIVE_LEVEL, in the context of the
// process that owns the mapping.
#pragma once

#include "core/debug_trace.h"
#include "core/list_node.h"
#include "core/sync.h"
#include "platform/io/mdl.h"

class TraceReader : public ListNode {
 public:
  // Registers a reader with debugTrace and maps its buffer into the calling
  // process; on any failure nothing stays registered and Address() is null.
  TraceReader(ULONG capacity, PVOID fileObject);
  ~TraceReader() override;

  static void* operator new(size_t bytes) noexcept;
  static void operator delete(void* p) noexcept;

  PVOID Address() const { return user_; }
  PVOID FileObject() const { return file_; }

 private:
  PVOID file_;
  TraceBuffer* buffer_ = nullptr;
  PMDL mdl_ = nullptr;
  PVOID user_ = nullptr;
};

class ClientList {
 public:
  ClientList();
  ~ClientList();  // deletes every reader
  ClientList(const ClientList&) = delete;
  ClientList& operator=(const ClientList&) = delete;

  // The user address of the new buffer, or null (also when the file object
  // has a reader already: a file object reads one trace).
  PVOID AddTraceReader(ULONG capacity, PVOID fileObject);
  // Removes every reader of the file object.
  bool RemoveByFile(PVOID fileObject);
  bool ResetTrace(PVOID fileObject);
  bool SetTracePortFilter(PVOID fileObject, const char* text, ULONG maxLength);
  bool SetTraceEcho(PVOID fileObject, bool on, const char* prefix);
  ULONG Count();

 private:
  ListNode readers_;
  MutexHolder mutex_ = nullptr;
};
