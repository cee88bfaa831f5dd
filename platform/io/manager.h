// The I/O manager's system-service side: what the user-mode transports call
// to open a device, send requests on a file object, cancel them and close
// it, and what the host calls to load and unload a driver. Every request
// completes through a callback; none of these calls waits for a driver,
// except Close, which waits for the cleanup request.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/io/io.h"
#include "platform/io/process.h"

namespace platform::io {

class FileBlock;

// The result of a request, handed to its completion callback once.
struct Completion {
  NTSTATUS status;
  ULONG_PTR information;
  const UCHAR* output;  // bytes copied back to the caller (buffered I/O)
  SIZE_T outputLength;
};
// Called at or below DISPATCH_LEVEL on whichever thread completes the
// request; it must not block.
using CompletionCallback = std::function<void(const Completion&)>;

// What a user-mode caller asks for. For reads and device controls
// `outputLength` bytes of output room; for writes and device controls the
// input bytes.
struct RequestParams {
  UCHAR majorFunction = IRP_MJ_READ;
  ULONG ioControlCode = 0;
  FILE_INFORMATION_CLASS infoClass = FileStandardInformation;
  std::vector<UCHAR> input;
  ULONG outputLength = 0;
  ULONG64 tag = 0;  // the caller's own name for the request (for cancel by tag)
};

// A request of a caller in this process, with the caller's own buffers:
// a read and a write use them where they are, as direct I/O does (the
// caller leaves them be until the request completes; a read that fails
// may have filled part of its buffer); a device control goes through a
// system buffer, its output copied straight into `output` by the
// completion, by the buffered-I/O rule. `routine` runs
// once, with the two contexts, on the thread that completes the request
// (at or below DISPATCH_LEVEL; it must not block); no allocation is made
// for it.
using CallerRoutine = void (*)(void* context, void* context2, NTSTATUS status, ULONG_PTR information);
struct CallerRequest {
  UCHAR majorFunction = IRP_MJ_READ;
  ULONG ioControlCode = 0;
  FILE_INFORMATION_CLASS infoClass = FileStandardInformation;
  const void* input = nullptr;
  ULONG inputLength = 0;
  void* output = nullptr;
  ULONG outputLength = 0;
  ULONG64 tag = 0;
  CallerRoutine routine = nullptr;
  void* context = nullptr;
  void* context2 = nullptr;
};

// An open file object as a transport holds it: one handle.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(FileBlock* file) : file_(file) {}
  FileBlock* get() const { return file_; }
  explicit operator bool() const { return file_ != nullptr; }

 private:
  FileBlock* file_ = nullptr;
};

// Opens a device by its NT path ("\??\COM3", "\Device\CSSerial2"): sends
// IRP_MJ_CREATE on behalf of `caller`; `done` gets the create's status and,
// on success, the handle. `tag` names the open for CancelOpens.
void Open(ProcessRef caller, const std::u16string& ntPath, ACCESS_MASK access, ULONG64 tag,
          std::function<void(NTSTATUS, FileHandle)> done);
// Cancels the caller's pending opens (with `tag`, or all when tag is 0).
void CancelOpens(Process* caller, ULONG64 tag = 0);
// Sends one request on the file object on behalf of its owner.
void Submit(FileHandle file, RequestParams params, CompletionCallback done);
void Submit(FileHandle file, const CallerRequest& request);
// Cancels the file's pending requests (those with `tag`, or all when tag is 0).
void Cancel(FileHandle file, ULONG64 tag = 0);
// Closes the handle: cancels its pending requests, sends IRP_MJ_CLEANUP (and
// waits for it), and IRP_MJ_CLOSE once no request holds the file object.
void Close(FileHandle file);
// The process that opened the file object.
ProcessRef Owner(FileHandle file);

// ---- user-mode events ------------------------------------------------------------
// An event object of a user-mode caller: a handle that drivers reference with
// ObReferenceObjectByHandle (UserMode) while they run a request of `caller`
// (no other process's requests can). `signalled` runs, on the caller's event
// thread, each time a driver signals the event; a manual-reset event is then
// reset on the kernel side (the caller keeps its own state). At most 63 per
// caller (STATUS_INSUFFICIENT_RESOURCES beyond); the callers of one user
// (other than this process) hold at most kUserEventsPerUser, and all of them
// kUserEventsInAll, of which the last kUserEventsKeptForAdministrators are
// kept for administrators (STATUS_QUOTA_EXCEEDED beyond).
constexpr long kUserEventsPerUser = 256;
constexpr long kUserEventsInAll = 8192;
constexpr long kUserEventsKeptForAdministrators = 1024;
NTSTATUS CreateUserEvent(ProcessRef caller, bool manualReset, bool initialState, std::function<void(HANDLE)> signalled,
                         HANDLE* handle);
NTSTATUS CloseUserEvent(Process* caller, HANDLE handle);
// Closes every event of a caller that goes away.
void CloseUserEvents(Process* caller);
SIZE_T UserEventCount();

// ---- drivers ------------------------------------------------------------------
// Builds the driver object and calls its entry with the service key path.
NTSTATUS LoadDriver(PDRIVER_INITIALIZE entry, const std::u16string& serviceName, const std::u16string& registryPath,
                    PDRIVER_OBJECT* driver);
// Calls the unload routine, waits for outstanding closes, and reports (as
// text lines) every device the driver left behind; those are deleted.
std::vector<std::string> UnloadDriver(PDRIVER_OBJECT driver);

// ---- the namespace ------------------------------------------------------------
struct NameEntry {
  std::string name;    // "\Device\CSSerial0" or "\??\COM1"
  std::string target;  // the link's target; empty for a device
};
std::vector<NameEntry> ListNames();
// "\\.\COM3" -> "\??\COM3"; NT paths stay as they are; empty when not a
// device path.
std::u16string UserPathToNtPath(const std::u16string& path);

// ---- leak checks ----------------------------------------------------------------
SIZE_T OpenFileObjects();
SIZE_T PendingRequests();
SIZE_T LiveDevices();
// Waits until every file object whose handle was closed has been closed
// and freed (limit in ms); false on time-out.
bool WaitForCloses(ULONG limitMs = 10000);

}  // namespace platform::io
