// Shared internals of the I/O manager stand-in. Not for drivers.
#pragma once

#include <atomic>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "platform/io/manager.h"

namespace platform::io {

// A device object with its name and the bookkeeping of its lifetime: one
// reference for existence (dropped by IoDeleteDevice) and one per file object.
struct DeviceBlock {
  DEVICE_OBJECT device{};
  std::u16string name;  // NT name, empty when unnamed
  std::atomic<long> refs{1};
  std::atomic<bool> deleted{false};
  void* extension = nullptr;
};
DeviceBlock* BlockOf(PDEVICE_OBJECT device);
void ReferenceDevice(DeviceBlock* device);
void DereferenceDevice(DeviceBlock* device);
// Devices that outlive their driver (deleted, still open) answer nothing more.
void DetachDriver(PDRIVER_OBJECT driver);

struct IrpBlock;

// A file object: references are its handle and every request in flight.
class FileBlock {
 public:
  FILE_OBJECT file{};
  DeviceBlock* device = nullptr;
  ProcessRef owner;
  std::atomic<long> refs{1};
  std::mutex lock;                        // guards pending
  LIST_ENTRY pending{&pending, &pending};  // requests sent and not completed (PendingLink::entry)
  WORK_QUEUE_ITEM closeItem{};
  bool createFailed = false;  // freed without IRP_MJ_CLOSE
  bool handleClosed = false;  // counted in gClosesQueued until freed
};
FileBlock* BlockOf(PFILE_OBJECT file);
void ReferenceFile(FileBlock* file);
// The last reference sends IRP_MJ_CLOSE (through a work item when the caller
// runs at DISPATCH_LEVEL) and frees the file object.
void DereferenceFile(FileBlock* file);

// A request's place among its file's pending ones.
struct PendingLink {
  LIST_ENTRY entry{};
  IrpBlock* block = nullptr;
};

// An IRP with its single stack location and the I/O manager's side of it.
struct IrpBlock {
  IRP irp{};
  IO_STACK_LOCATION stack{};
  std::atomic<int> completed{0};
  std::atomic<long> refs{1};  // in flight, plus holders that may cancel it
  FileBlock* file = nullptr;
  CompletionCallback done;
  // An in-process caller's request instead: the output lands in its buffer
  // and its routine runs.
  void* callerOutput = nullptr;
  CallerRoutine callerDone = nullptr;
  void* callerContext = nullptr;
  void* callerContext2 = nullptr;
  ULONG64 tag = 0;
  bool buffered = false;  // copy output back from the system buffer
  ULONG outputLength = 0;
  std::vector<UCHAR> systemBuffer;
  PendingLink pending;  // in file->pending, when inPending
  bool inPending = false;
  bool driverAllocated = false;
};
IrpBlock* BlockOf(PIRP irp);
// A zeroed block, recycled from those released long enough ago.
IrpBlock* AllocateIrpBlock();
void ReleaseIrp(IrpBlock* block);

// The routine of every major function a driver does not handle.
PDRIVER_DISPATCH DefaultDispatch();

// Sends a request that the I/O manager built and returns the dispatch result.
NTSTATUS Dispatch(DeviceBlock* device, IrpBlock* block);

// Namespace: canonical (upper-case) names.
NTSTATUS InsertDeviceName(const std::u16string& name, DeviceBlock* device);
void RemoveDeviceName(const std::u16string& name);
// Follows links; returns the device referenced, or null.
DeviceBlock* LookupDevice(const std::u16string& ntPath);
std::u16string CanonicalName(const std::u16string& name);

// Undoes the user mappings a process left behind; returns how many there were.
SIZE_T DropMappingsOf(Process* process);

// Every process object alive now (callers with open handles or connections).
std::vector<ProcessRef> LiveProcesses();

// Counters for leak checks.
extern std::atomic<long> gFileObjects;
extern std::atomic<long> gPendingRequests;
extern std::atomic<long> gDevices;
extern std::atomic<long> gClosesQueued;  // handles closed whose file object is not freed yet

// UTF-8 text of a counted string, for messages.
std::string Narrow(const std::u16string& s);
std::u16string Widen(const std::string& s);
std::u16string FromUnicodeString(PCUNICODE_STRING s);

}  // namespace platform::io
