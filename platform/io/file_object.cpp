// File objects and the requests sent on them: open (IRP_MJ_CREATE), the
// requests of a handle, cancellation by the handle's owner, and the two ends
// of a file object (IRP_MJ_CLEANUP with the last handle, IRP_MJ_CLOSE with
// the last reference).
#include <condition_variable>
#include <algorithm>
#include <cstring>
#include <new>

#include "platform/io/internal.h"

namespace platform::io {

std::atomic<long> gFileObjects{0};
std::atomic<long> gClosesQueued{0};

namespace {

std::mutex gCloseWaitLock;
std::condition_variable gCloseWait;

// Waits for one request that the I/O manager sends itself.
class SyncWait {
 public:
  void Done(NTSTATUS status) {
    std::lock_guard<std::mutex> hold(lock_);
    status_ = status;
    done_ = true;
    cv_.notify_all();
  }
  NTSTATUS Wait() {
    std::unique_lock<std::mutex> hold(lock_);
    cv_.wait(hold, [this] { return done_; });
    return status_;
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool done_ = false;
  NTSTATUS status_ = STATUS_PENDING;
};

IrpBlock* NewIrp(FileBlock* file, UCHAR major) {
  IrpBlock* block = AllocateIrpBlock();
  if (!block) throw std::bad_alloc();
  block->irp.Size = sizeof(IRP);
  block->irp.StackCount = 1;
  block->irp.CurrentLocation = 1;
  block->irp.RequestorMode = UserMode;
  block->irp.IoStatus.Status = STATUS_SUCCESS;
  block->irp.Tail.Overlay.OriginalFileObject = &file->file;
  block->irp.Tail.Overlay.CurrentStackLocation = &block->stack;
  block->stack.MajorFunction = major;
  block->stack.FileObject = &file->file;
  return block;
}

// Sends one of the file's end requests and waits for it.
void SendEnd(FileBlock* file, UCHAR major) {
  IrpBlock* block = NewIrp(file, major);
  auto wait = std::make_shared<SyncWait>();
  block->done = [wait](const Completion& c) { wait->Done(c.status); };
  ProcessScope scope(file->owner);
  Dispatch(file->device, block);
  wait->Wait();
}

void CloseDone() {
  std::lock_guard<std::mutex> hold(gCloseWaitLock);
  gClosesQueued.fetch_sub(1);
  gCloseWait.notify_all();
}

void FreeFile(FileBlock* file) {
  const bool closing = file->handleClosed;
  DereferenceDevice(file->device);
  delete file;
  gFileObjects.fetch_sub(1);
  if (closing) CloseDone();
}

void CloseAndFree(FileBlock* file) {
  SendEnd(file, IRP_MJ_CLOSE);
  FreeFile(file);
}

void CloseWorkItem(PVOID parameter) { CloseAndFree(static_cast<FileBlock*>(parameter)); }

// Pending creates, so that a caller that goes away can cancel them.
struct PendingCreate {
  Process* process;
  ULONG64 tag;
  IrpBlock* block;
};
std::mutex gCreatesLock;
std::list<PendingCreate> gCreates;

}  // namespace

FileBlock* BlockOf(PFILE_OBJECT file) { return reinterpret_cast<FileBlock*>(file); }

void ReferenceFile(FileBlock* file) { file->refs.fetch_add(1, std::memory_order_relaxed); }

void DereferenceFile(FileBlock* file) {
  if (file->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (file->createFailed) {
    FreeFile(file);
    return;
  }
  if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
    ExInitializeWorkItem(&file->closeItem, &CloseWorkItem, file);
    ExQueueWorkItem(&file->closeItem, DelayedWorkQueue);
    return;
  }
  CloseAndFree(file);
}

bool WaitForCloses(ULONG limitMs) {
  std::unique_lock<std::mutex> hold(gCloseWaitLock);
  return gCloseWait.wait_for(hold, std::chrono::milliseconds(limitMs), [] { return gClosesQueued.load() == 0; });
}

void Open(ProcessRef caller, const std::u16string& ntPath, ACCESS_MASK access, ULONG64 tag,
          std::function<void(NTSTATUS, FileHandle)> done) {
  DeviceBlock* device = ntPath.empty() ? nullptr : LookupDevice(ntPath);
  if (!device) {
    done(STATUS_OBJECT_NAME_NOT_FOUND, FileHandle{});
    return;
  }
  if (device->device.Flags & DO_DEVICE_INITIALIZING || device->deleted.load()) {
    DereferenceDevice(device);
    done(STATUS_NO_SUCH_DEVICE, FileHandle{});
    return;
  }
  if (device->device.DeviceType == FILE_DEVICE_SERIAL_PORT && caller && !MayOpenPorts(*caller)) {
    DereferenceDevice(device);
    done(STATUS_ACCESS_DENIED, FileHandle{});
    return;
  }
  auto* file = new FileBlock;
  gFileObjects.fetch_add(1);
  file->device = device;
  file->owner = caller;
  file->file.Size = sizeof(FILE_OBJECT);
  file->file.DeviceObject = &device->device;
  file->file.ReadAccess = (access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0;
  file->file.WriteAccess = (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)) != 0;
  ReferenceFile(file);  // the create request's reference; the first is the handle's

  IrpBlock* block = NewIrp(file, IRP_MJ_CREATE);
  block->file = file;
  block->stack.Parameters.Create.DesiredAccess = access;
  block->stack.Parameters.Create.ShareAccess = FILE_SHARE_READ | FILE_SHARE_WRITE;
  std::list<PendingCreate>::iterator entry;
  {
    std::lock_guard<std::mutex> hold(gCreatesLock);
    entry = gCreates.insert(gCreates.end(), {caller.get(), tag, block});
    block->refs.fetch_add(1);  // the list's
  }
  block->done = [file, done, entry](const Completion& c) {
    {
      std::lock_guard<std::mutex> hold(gCreatesLock);
      IrpBlock* b = entry->block;
      gCreates.erase(entry);
      ReleaseIrp(b);
    }
    if (!NT_SUCCESS(c.status)) {
      file->createFailed = true;
      DereferenceFile(file);  // the would-be handle's reference
      done(c.status, FileHandle{});
      return;
    }
    done(c.status, FileHandle{file});
  };
  ProcessScope scope(caller);
  Dispatch(device, block);
}

void CancelOpens(Process* caller, ULONG64 tag) {
  std::vector<IrpBlock*> victims;
  {
    std::lock_guard<std::mutex> hold(gCreatesLock);
    for (auto& c : gCreates) {
      if (c.process == caller && (tag == 0 || c.tag == tag)) {
        c.block->refs.fetch_add(1);
        victims.push_back(c.block);
      }
    }
  }
  for (IrpBlock* b : victims) {
    IoCancelIrp(&b->irp);
    ReleaseIrp(b);
  }
}

namespace {
// Counts the request among the file's pending ones and sends it.
void SendPending(FileBlock* file, IrpBlock* block) {
  block->pending.block = block;
  {
    std::lock_guard<std::mutex> hold(file->lock);
    InsertTailList(&file->pending, &block->pending.entry);
    block->inPending = true;
    gPendingRequests.fetch_add(1);
  }
  ProcessScope scope(file->owner);
  Dispatch(file->device, block);
}
}  // namespace

void Submit(FileHandle handle, RequestParams params, CompletionCallback done) {
  FileBlock* file = handle.get();
  IrpBlock* block = NewIrp(file, params.majorFunction);
  block->file = file;
  block->tag = params.tag;
  block->done = std::move(done);
  ReferenceFile(file);
  IO_STACK_LOCATION& s = block->stack;
  // The system buffer past the caller's input is zero (resize clears what
  // it adds), so that a reply longer than what a driver wrote carries no
  // earlier contents of the heap.
  auto useBuffer = [&](std::vector<UCHAR> bytes, SIZE_T size, bool copyBack) {
    bytes.resize(size);
    block->systemBuffer = std::move(bytes);
    block->irp.AssociatedIrp.SystemBuffer = size ? block->systemBuffer.data() : nullptr;
    block->irp.UserBuffer = block->irp.AssociatedIrp.SystemBuffer;
    block->buffered = copyBack;
    block->outputLength = copyBack ? params.outputLength : 0;
  };
  switch (params.majorFunction) {
    case IRP_MJ_READ:
      s.Parameters.Read.Length = params.outputLength;
      useBuffer({}, params.outputLength, true);
      break;
    case IRP_MJ_WRITE:
      s.Parameters.Write.Length = static_cast<ULONG>(params.input.size());
      useBuffer(std::move(params.input), s.Parameters.Write.Length, false);
      break;
    case IRP_MJ_DEVICE_CONTROL:
    case IRP_MJ_INTERNAL_DEVICE_CONTROL: {
      ULONG in = static_cast<ULONG>(params.input.size());
      s.Parameters.DeviceIoControl.IoControlCode = params.ioControlCode;
      s.Parameters.DeviceIoControl.InputBufferLength = in;
      s.Parameters.DeviceIoControl.OutputBufferLength = params.outputLength;
      useBuffer(std::move(params.input), std::max<SIZE_T>(in, params.outputLength), true);
      s.Parameters.DeviceIoControl.Type3InputBuffer = block->irp.AssociatedIrp.SystemBuffer;
      break;
    }
    case IRP_MJ_QUERY_INFORMATION:
      s.Parameters.QueryFile.Length = params.outputLength;
      s.Parameters.QueryFile.FileInformationClass = params.infoClass;
      useBuffer({}, params.outputLength, true);
      break;
    case IRP_MJ_SET_INFORMATION:
      s.Parameters.SetFile.Length = static_cast<ULONG>(params.input.size());
      s.Parameters.SetFile.FileInformationClass = params.infoClass;
      useBuffer(std::move(params.input), s.Parameters.SetFile.Length, false);
      break;
    default:
      break;
  }
  SendPending(file, block);
}

void Submit(FileHandle handle, const CallerRequest& request) {
  FileBlock* file = handle.get();
  IrpBlock* block = NewIrp(file, request.majorFunction);
  block->file = file;
  block->tag = request.tag;
  block->callerDone = request.routine;
  block->callerContext = request.context;
  block->callerContext2 = request.context2;
  block->callerOutput = request.output;
  ReferenceFile(file);
  IO_STACK_LOCATION& s = block->stack;
  PIRP irp = &block->irp;
  // A device control's input and output, and queried information, go
  // through a system buffer of the I/O manager's; a read and a write use
  // the caller's buffer.
  auto useSystemBuffer = [&](SIZE_T size) {
    block->systemBuffer.resize(size);  // zero past the input, as above
    irp->AssociatedIrp.SystemBuffer = size ? block->systemBuffer.data() : nullptr;
    irp->UserBuffer = irp->AssociatedIrp.SystemBuffer;
    block->buffered = true;
    block->outputLength = request.outputLength;
  };
  auto useCallerInput = [&] {
    irp->AssociatedIrp.SystemBuffer = request.inputLength ? const_cast<void*>(request.input) : nullptr;
    irp->UserBuffer = irp->AssociatedIrp.SystemBuffer;
  };
  switch (request.majorFunction) {
    case IRP_MJ_READ:
      // The bytes land where the caller wants them.
      s.Parameters.Read.Length = request.outputLength;
      irp->AssociatedIrp.SystemBuffer = request.outputLength ? request.output : nullptr;
      irp->UserBuffer = irp->AssociatedIrp.SystemBuffer;
      block->callerOutput = nullptr;
      break;
    case IRP_MJ_WRITE:
      s.Parameters.Write.Length = request.inputLength;
      useCallerInput();
      break;
    case IRP_MJ_DEVICE_CONTROL:
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
      s.Parameters.DeviceIoControl.IoControlCode = request.ioControlCode;
      s.Parameters.DeviceIoControl.InputBufferLength = request.inputLength;
      s.Parameters.DeviceIoControl.OutputBufferLength = request.outputLength;
      useSystemBuffer(std::max(request.inputLength, request.outputLength));
      if (request.inputLength) std::memcpy(block->systemBuffer.data(), request.input, request.inputLength);
      s.Parameters.DeviceIoControl.Type3InputBuffer = irp->AssociatedIrp.SystemBuffer;
      break;
    case IRP_MJ_QUERY_INFORMATION:
      s.Parameters.QueryFile.Length = request.outputLength;
      s.Parameters.QueryFile.FileInformationClass = request.infoClass;
      useSystemBuffer(request.outputLength);
      break;
    case IRP_MJ_SET_INFORMATION:
      s.Parameters.SetFile.Length = request.inputLength;
      s.Parameters.SetFile.FileInformationClass = request.infoClass;
      useCallerInput();
      break;
    default:
      break;
  }
  SendPending(file, block);
}

void Cancel(FileHandle handle, ULONG64 tag) {
  FileBlock* file = handle.get();
  std::vector<IrpBlock*> victims;
  {
    std::lock_guard<std::mutex> hold(file->lock);
    for (PLIST_ENTRY e = file->pending.Flink; e != &file->pending; e = e->Flink) {
      IrpBlock* b = CONTAINING_RECORD(e, PendingLink, entry)->block;
      if (tag == 0 || b->tag == tag) {
        b->refs.fetch_add(1);
        victims.push_back(b);
      }
    }
  }
  for (IrpBlock* b : victims) {
    IoCancelIrp(&b->irp);
    ReleaseIrp(b);
  }
}

void Close(FileHandle handle) {
  FileBlock* file = handle.get();
  file->handleClosed = true;
  gClosesQueued.fetch_add(1);
  Cancel(handle, 0);
  SendEnd(file, IRP_MJ_CLEANUP);
  DereferenceFile(file);
}

ProcessRef Owner(FileHandle handle) { return handle.get()->owner; }

SIZE_T OpenFileObjects() { return static_cast<SIZE_T>(gFileObjects.load()); }
SIZE_T PendingRequests() { return static_cast<SIZE_T>(gPendingRequests.load()); }
SIZE_T LiveDevices() { return static_cast<SIZE_T>(gDevices.load()); }

}  // namespace platform::io
