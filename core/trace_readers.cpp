#include "core/trace_readers.h"

#include "core/global_heaps.h"

void* TraceReader::operator new(size_t bytes) noexcept { return HeapAllocate(traceHeap, bytes); }
void TraceReader::operator delete(void* p) noexcept { HeapFree(traceHeap, p); }

TraceReader::TraceReader(ULONG capacity, PVOID fileObject) : file_(fileObject) {
  buffer_ = debugTrace->AddReader(capacity, fileObject);
  if (!buffer_) return;
  PVOID base = buffer_->Data();
  SIZE_T length = buffer_->Size();
  mdl_ = static_cast<PMDL>(HeapAllocate(critHeap, MmSizeOfMdl(base, length)));
  if (mdl_) {
    MmInitializeMdl(mdl_, base, length);
    mdl_->MdlFlags |= MDL_MAPPING_CAN_FAIL;
    MmProbeAndLockPages(mdl_, KernelMode, IoModifyAccess);
    user_ = MmMapLockedPagesSpecifyCache(mdl_, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
    if (!user_) {
      MmUnlockPages(mdl_);
      HeapFree(critHeap, mdl_);
      mdl_ = nullptr;
    }
  }
  if (!user_) {
    debugTrace->RemoveReader(fileObject);
    buffer_ = nullptr;
  }
}

TraceReader::~TraceReader() {
  if (user_) {
    MmUnmapLockedPages(reinterpret_cast<PVOID>(PAGE_ALIGN_ADDRESS(user_)), mdl_);
    MmUnlockPages(mdl_);
  }
  if (mdl_) HeapFree(critHeap, mdl_);
  if (buffer_) debugTrace->RemoveReader(file_);
}

ClientList::ClientList() { CreateMutexObject(mutex_); }

ClientList::~ClientList() {
  while (!readers_.IsAlone()) delete static_cast<TraceReader*>(readers_.Next());
  DestroyMutexObject(mutex_);
}

PVOID ClientList::AddTraceReader(ULONG capacity, PVOID fileObject) {
  auto* reader = new TraceReader(capacity, fileObject);
  if (!reader) return nullptr;
  if (!reader->Address()) {
    delete reader;
    return nullptr;
  }
  LockMutexObject(mutex_);
  reader->InsertBefore(&readers_);
  UnlockMutexObject(mutex_);
  return reader->Address();
}

bool ClientList::RemoveByFile(PVOID fileObject) {
  ListNode removed;
  LockMutexObject(mutex_);
  for (ListNode* n = readers_.Next(); n != &readers_;) {
    ListNode* next = n->Next();
    if (static_cast<TraceReader*>(n)->FileObject() == fileObject) {
      n->Unlink();
      n->InsertBefore(&removed);
    }
    n = next;
  }
  UnlockMutexObject(mutex_);
  const bool any = !removed.IsAlone();
  while (!removed.IsAlone()) delete static_cast<TraceReader*>(removed.Next());
  return any;
}

bool ClientList::ResetTrace(PVOID fileObject) {
  debugTrace->ResetReader(fileObject);
  return true;
}

bool ClientList::SetTracePortFilter(PVOID fileObject, const char* text, ULONG maxLength) {
  debugTrace->SetPortFilter(fileObject, text, maxLength);
  return true;
}

bool ClientList::SetTraceEcho(PVOID fileObject, bool on, const char* prefix) {
  debugTrace->SetEcho(fileObject, on, prefix);
  return true;
}

ULONG ClientList::Count() {
  ULONG n = 0;
  LockMutexObject(mutex_);
  for (ListNode* p = readers_.Next(); p != &readers_; p = p->Next()) ++n;
  UnlockMutexObject(mutex_);
  return n;
}
