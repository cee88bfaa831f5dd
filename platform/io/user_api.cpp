// The Win32-like calls over the current transport: a table of user handles,
// synchronous and overlapped requests, cancellation and close.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <climits>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

#include "platform/io/internal.h"
#include "platform/io/transport.h"
#include "platform/io/user.h"

namespace platform::io::user {
namespace {

struct Request {
  std::mutex lock;
  std::condition_variable cv;
  bool done = false;
  NTSTATUS status = STATUS_PENDING;
  ULONG_PTR information = 0;
};

struct UserHandle {
  std::shared_ptr<Transport> transport;
  ULONG64 file;
  bool overlapped;
};

// The open file handles. Every request looks its handle up, so the table is
// in shards by handle value: threads working on different handles take
// different locks.
class HandleTable {
 public:
  HANDLE Insert(std::shared_ptr<UserHandle> handle) {
    const ULONG_PTR value = next_.fetch_add(4, std::memory_order_relaxed);
    Shard& shard = ShardOf(value);
    std::lock_guard<std::mutex> hold(shard.lock);
    shard.handles[value] = std::move(handle);
    return reinterpret_cast<HANDLE>(value);
  }
  std::shared_ptr<UserHandle> Find(HANDLE h) {
    const auto value = reinterpret_cast<ULONG_PTR>(h);
    Shard& shard = ShardOf(value);
    std::lock_guard<std::mutex> hold(shard.lock);
    auto it = shard.handles.find(value);
    return it == shard.handles.end() ? nullptr : it->second;
  }
  std::shared_ptr<UserHandle> Remove(HANDLE h) {
    const auto value = reinterpret_cast<ULONG_PTR>(h);
    Shard& shard = ShardOf(value);
    std::lock_guard<std::mutex> hold(shard.lock);
    auto it = shard.handles.find(value);
    if (it == shard.handles.end()) return nullptr;
    auto handle = std::move(it->second);
    shard.handles.erase(it);
    return handle;
  }

 private:
  static constexpr size_t kShards = 64;
  struct alignas(64) Shard {
    std::mutex lock;
    std::unordered_map<ULONG_PTR, std::shared_ptr<UserHandle>> handles;
  };
  // Values go up in fours, so consecutive handles fall in different shards.
  Shard& ShardOf(ULONG_PTR value) { return shards_[(value >> 2) % kShards]; }

  std::atomic<ULONG_PTR> next_{0x40000000};  // apart from event handles, which are the kernel's
  Shard shards_[kShards];
};
HandleTable gHandles;

std::mutex gLock;  // guards gTransport and gEvents
std::shared_ptr<Transport> gTransport;

// An event does not keep its connection: the connection's reader may hold
// the last reference to an event it has just set, and a connection ended
// from inside its own reader could not wait for that reader.
struct UserEvent {
  std::weak_ptr<Transport> transport;
  bool manualReset;
  std::mutex lock;
  std::condition_variable cv;
  bool signalled;
  void Set() {
    std::lock_guard<std::mutex> hold(lock);
    signalled = true;
    cv.notify_all();
  }
};
std::map<ULONG_PTR, std::shared_ptr<UserEvent>> gEvents;  // guarded by gLock

std::shared_ptr<UserEvent> FindEvent(HANDLE h) {
  std::lock_guard<std::mutex> hold(gLock);
  auto it = gEvents.find(reinterpret_cast<ULONG_PTR>(h));
  return it == gEvents.end() ? nullptr : it->second;
}
std::atomic<ULONG64> gNextTag{1};
thread_local std::string gLastOpenRefusal;  // this thread's last refused CreateFileA

std::shared_ptr<Transport> Current() {
  std::lock_guard<std::mutex> hold(gLock);
  if (!gTransport) gTransport = InProcessTransport();
  return gTransport;
}

std::shared_ptr<UserHandle> Find(HANDLE h) { return gHandles.Find(h); }

BOOL Finish(NTSTATUS status, ULONG_PTR information, LPDWORD bytes) {
  if (bytes) *bytes = static_cast<DWORD>(information);
  if (NT_SUCCESS(status)) return 1;
  SetLastError(RtlNtStatusToDosError(status));
  return 0;
}

// A request's state lives in its OVERLAPPED, as on Windows: Internal holds
// STATUS_PENDING until the completion stores the status (InternalHigh the
// bytes before it). A waiter marks the pending value with kWaiting in its
// upper half and sleeps on the lower half (a futex), so that a completion
// that nobody waits for makes no wake-up call.
constexpr ULONG_PTR kPending = static_cast<ULONG_PTR>(STATUS_PENDING);
constexpr ULONG_PTR kWaiting = ULONG_PTR{1} << 32;

std::atomic_ref<ULONG_PTR> StateOf(OVERLAPPED* ov) { return std::atomic_ref<ULONG_PTR>(ov->Internal); }

uint32_t* FutexWord(OVERLAPPED* ov) {
  static_assert(std::endian::native == std::endian::little, "the status is the lower half of Internal");
  return reinterpret_cast<uint32_t*>(&ov->Internal);
}

void Publish(OVERLAPPED* ov, NTSTATUS status, ULONG_PTR information) {
  ov->InternalHigh = information;
  const ULONG_PTR before =
      StateOf(ov).exchange(static_cast<ULONG_PTR>(static_cast<ULONG>(status)), std::memory_order_acq_rel);
  // The waiter may have gone the moment the status is in: only the address
  // is used now, which a futex wake may name even if it was reused.
  if (before & kWaiting) syscall(SYS_futex, FutexWord(ov), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// Waits at most `ms` (INFINITE: for ever) for the request to complete;
// false on time-out.
bool WaitFor(OVERLAPPED* ov, DWORD ms) {
  ULONG_PTR state = StateOf(ov).load(std::memory_order_acquire);
  if ((state & ~kWaiting) != kPending) return true;
  if (ms == 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (!(state & kWaiting) &&
        !StateOf(ov).compare_exchange_weak(state, state | kWaiting, std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
      if ((state & ~kWaiting) != kPending) return true;
      continue;
    }
    timespec left{};
    timespec* timeout = nullptr;
    if (ms != INFINITE) {
      auto rest = deadline - std::chrono::steady_clock::now();
      if (rest <= std::chrono::steady_clock::duration::zero()) return false;
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(rest).count();
      left.tv_sec = static_cast<time_t>(ns / 1000000000);
      left.tv_nsec = static_cast<long>(ns % 1000000000);
      timeout = &left;
    }
    syscall(SYS_futex, FutexWord(ov), FUTEX_WAIT_PRIVATE, static_cast<uint32_t>(kPending), timeout, nullptr, 0);
    state = StateOf(ov).load(std::memory_order_acquire);
    if ((state & ~kWaiting) != kPending) return true;
  }
}

NTSTATUS StatusOf(OVERLAPPED* ov) {
  return static_cast<NTSTATUS>(static_cast<ULONG>(StateOf(ov).load(std::memory_order_acquire)));
}

// The routines of in-process requests: context is the OVERLAPPED, context2
// the caller's completion routine (ReadFileEx and WriteFileEx) or null.
void CallerDone(void* context, void* context2, NTSTATUS status, ULONG_PTR information) {
  auto* ov = static_cast<OVERLAPPED*>(context);
  auto routine = reinterpret_cast<LPOVERLAPPED_COMPLETION_ROUTINE>(context2);
  if (!routine) {
    Publish(ov, status, information);
    return;
  }
  ov->InternalHigh = information;
  StateOf(ov).store(static_cast<ULONG_PTR>(static_cast<ULONG>(status)), std::memory_order_release);
  routine(NT_SUCCESS(status) ? ERROR_SUCCESS : RtlNtStatusToDosError(status), static_cast<DWORD>(information), ov);
}

// Sends a request whose buffers are the caller's: in-process straight to
// the I/O manager, otherwise through the transport's own copies. Its end
// is published in `ov`, or runs `routine`.
void Send(UserHandle& handle, RequestParams params, const void* input, DWORD inputLength, LPVOID out,
          DWORD outSize, OVERLAPPED* ov, LPOVERLAPPED_COMPLETION_ROUTINE routine) {
  params.tag = gNextTag.fetch_add(1);
  params.outputLength = outSize;
  StateOf(ov).store(kPending, std::memory_order_relaxed);
  ov->InternalHigh = 0;
  CallerRequest request;
  request.majorFunction = params.majorFunction;
  request.ioControlCode = params.ioControlCode;
  request.infoClass = params.infoClass;
  request.input = input;
  request.inputLength = input ? inputLength : 0;
  request.output = out;
  request.outputLength = outSize;
  request.tag = params.tag;
  request.routine = &CallerDone;
  request.context = ov;
  request.context2 = reinterpret_cast<void*>(routine);
  if (handle.transport->SubmitCaller(handle.file, request)) return;
  // The completion may run before Submit returns, and the caller may reuse
  // or free `ov` once it has: neither is touched after the routine.
  if (input && inputLength) {
    const auto* b = static_cast<const UCHAR*>(input);
    params.input.assign(b, b + inputLength);
  }
  handle.transport->Submit(handle.file, std::move(params), [out, outSize, ov, routine](Result r) {
    if (out && !r.output.empty()) std::memcpy(out, r.output.data(), std::min<SIZE_T>(r.output.size(), outSize));
    CallerDone(ov, reinterpret_cast<void*>(routine), r.status, r.information);
  });
}

BOOL Issue(HANDLE h, RequestParams params, const void* input, DWORD inputLength, LPVOID out, DWORD outSize,
           LPDWORD bytes, LPOVERLAPPED ov) {
  auto handle = Find(h);
  if (!handle) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (handle->overlapped && !ov) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (!handle->overlapped) {
    OVERLAPPED mine{};
    Send(*handle, std::move(params), input, inputLength, out, outSize, &mine, nullptr);
    WaitFor(&mine, INFINITE);
    return Finish(StatusOf(&mine), mine.InternalHigh, bytes);
  }
  Send(*handle, std::move(params), input, inputLength, out, outSize, ov, nullptr);
  if (!WaitFor(ov, 0)) {
    SetLastError(ERROR_IO_PENDING);
    return 0;
  }
  return Finish(StatusOf(ov), ov->InternalHigh, bytes);
}

// A request whose completion runs the caller's routine; nothing waits for it.
BOOL IssueWithRoutine(HANDLE h, RequestParams params, const void* input, DWORD inputLength, LPVOID out,
                      DWORD outSize, LPOVERLAPPED ov, LPOVERLAPPED_COMPLETION_ROUTINE routine) {
  auto handle = Find(h);
  if (!handle) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (!handle->overlapped || !ov || !routine) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  Send(*handle, std::move(params), input, inputLength, out, outSize, ov, routine);
  SetLastError(ERROR_SUCCESS);
  return 1;
}

}  // namespace

void UseTransport(std::shared_ptr<Transport> transport) {
  std::lock_guard<std::mutex> hold(gLock);
  gTransport = std::move(transport);
}

void UseInProcess() { UseTransport(InProcessTransport()); }

bool UseSocket(const std::string& path, std::string* error, std::function<void()> silent) {
  auto t = SocketTransport(path, error, std::move(silent));
  if (!t) return false;
  UseTransport(std::move(t));
  return true;
}

std::string LastOpenRefusal() { return gLastOpenRefusal; }

std::vector<std::pair<std::string, std::string>> ListDevices() {
  auto req = std::make_shared<Request>();
  std::vector<std::pair<std::string, std::string>> out;
  std::shared_ptr<Transport> transport = Current();
  transport->List([req, &out](std::vector<NameEntry> names) {
    std::lock_guard<std::mutex> hold(req->lock);
    for (auto& n : names) out.emplace_back(n.name, n.target);
    req->done = true;
    req->cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> wait(req->lock);
    req->cv.wait(wait, [&] { return req->done; });
  }
  // A connection that ended answers with no names: that is no list at all
  // (an I/O manager always holds some device). Asked without the request's
  // lock, which a dead transport's answer takes under the transport's own.
  SetLastError(out.empty() && !transport->Alive() ? ERROR_NETNAME_DELETED : ERROR_SUCCESS);
  return out;
}

void Disconnect() {
  std::shared_ptr<Transport> t;
  {
    std::lock_guard<std::mutex> hold(gLock);
    t = std::move(gTransport);
  }
  if (t) t->Shutdown();
}

}  // namespace platform::io::user

using namespace platform::io;
using namespace platform::io::user;

HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode, void* securityAttributes,
                   DWORD creationDisposition, DWORD flags, HANDLE templateFile) {
  (void)shareMode;
  (void)securityAttributes;
  (void)templateFile;
  if (!fileName || creationDisposition != OPEN_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::u16string nt = UserPathToNtPath(Widen(fileName));
  if (nt.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  auto transport = Current();
  auto req = std::make_shared<Request>();
  ULONG64 file = 0;
  const ULONG64 tag = gNextTag.fetch_add(1);
  gLastOpenRefusal.clear();
  transport->Open(nt, desiredAccess, tag, [req, &file](NTSTATUS status, ULONG64 f) {
    std::lock_guard<std::mutex> hold(req->lock);
    req->status = status;
    file = f;
    req->done = true;
    req->cv.notify_all();
  });
  std::unique_lock<std::mutex> wait(req->lock);
  req->cv.wait(wait, [&] { return req->done; });
  if (!NT_SUCCESS(req->status)) {
    gLastOpenRefusal = transport->TakeRefusal(tag);
    SetLastError(RtlNtStatusToDosError(req->status));
    return INVALID_HANDLE_VALUE;
  }
  auto handle = std::make_shared<UserHandle>();
  handle->transport = transport;
  handle->file = file;
  handle->overlapped = (flags & FILE_FLAG_OVERLAPPED) != 0;
  HANDLE value = gHandles.Insert(std::move(handle));
  SetLastError(ERROR_SUCCESS);
  return value;
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped) {
  RequestParams p;
  p.majorFunction = IRP_MJ_READ;
  return Issue(file, std::move(p), nullptr, 0, buffer, bytesToRead, bytesRead, overlapped);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPOVERLAPPED overlapped) {
  RequestParams p;
  p.majorFunction = IRP_MJ_WRITE;
  return Issue(file, std::move(p), buffer, buffer ? bytesToWrite : 0, nullptr, 0, bytesWritten, overlapped);
}

BOOL ReadFileEx(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPOVERLAPPED overlapped,
                LPOVERLAPPED_COMPLETION_ROUTINE routine) {
  RequestParams p;
  p.majorFunction = IRP_MJ_READ;
  return IssueWithRoutine(file, std::move(p), nullptr, 0, buffer, bytesToRead, overlapped, routine);
}

BOOL WriteFileEx(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPOVERLAPPED overlapped,
                 LPOVERLAPPED_COMPLETION_ROUTINE routine) {
  RequestParams p;
  p.majorFunction = IRP_MJ_WRITE;
  return IssueWithRoutine(file, std::move(p), buffer, buffer ? bytesToWrite : 0, nullptr, 0, overlapped, routine);
}

BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize, LPVOID outBuffer,
                     DWORD outBufferSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped) {
  RequestParams p;
  p.majorFunction = IRP_MJ_DEVICE_CONTROL;
  p.ioControlCode = ioControlCode;
  return Issue(device, std::move(p), inBuffer, inBuffer ? inBufferSize : 0, outBuffer, outBuffer ? outBufferSize : 0,
               bytesReturned, overlapped);
}

BOOL FlushFileBuffers(HANDLE file) {
  RequestParams p;
  p.majorFunction = IRP_MJ_FLUSH_BUFFERS;
  auto handle = Find(file);
  if (handle && handle->overlapped) {
    // Flushing waits for its completion even on an overlapped handle.
    OVERLAPPED ov{};
    DWORD n;
    if (Issue(file, std::move(p), nullptr, 0, nullptr, 0, &n, &ov)) return 1;
    if (GetLastError() != ERROR_IO_PENDING) return 0;
    return GetOverlappedResultEx(file, &ov, &n, INFINITE, 0);
  }
  return Issue(file, std::move(p), nullptr, 0, nullptr, 0, nullptr, nullptr);
}

BOOL CancelIo(HANDLE file) {
  auto handle = Find(file);
  if (!handle) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  handle->transport->Cancel(handle->file, 0);
  return 1;
}

HANDLE CreateEventA(void* securityAttributes, BOOL manualReset, BOOL initialState, LPCSTR name) {
  (void)securityAttributes;
  if (name) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  auto transport = Current();
  auto e = std::make_shared<UserEvent>();
  e->transport = transport;
  e->manualReset = manualReset != 0;
  e->signalled = initialState != 0;
  std::weak_ptr<UserEvent> weak = e;
  auto req = std::make_shared<Request>();
  HANDLE handle = nullptr;
  transport->CreateEvent(
      manualReset != 0, false,
      [weak](HANDLE) {
        if (auto ev = weak.lock()) ev->Set();
      },
      [req, &handle](NTSTATUS status, HANDLE h) {
        std::lock_guard<std::mutex> hold(req->lock);
        req->status = status;
        handle = h;
        req->done = true;
        req->cv.notify_all();
      });
  std::unique_lock<std::mutex> wait(req->lock);
  req->cv.wait(wait, [&] { return req->done; });
  if (!NT_SUCCESS(req->status)) {
    SetLastError(RtlNtStatusToDosError(req->status));
    return nullptr;
  }
  std::lock_guard<std::mutex> hold(gLock);
  gEvents[reinterpret_cast<ULONG_PTR>(handle)] = e;
  return handle;
}

BOOL SetEvent(HANDLE event) {
  auto e = FindEvent(event);
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  e->Set();
  return 1;
}

BOOL ResetEvent(HANDLE event) {
  auto e = FindEvent(event);
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  std::lock_guard<std::mutex> hold(e->lock);
  e->signalled = false;
  return 1;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  auto e = FindEvent(handle);
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  std::unique_lock<std::mutex> hold(e->lock);
  auto ready = [&] { return e->signalled; };
  if (milliseconds == INFINITE) e->cv.wait(hold, ready);
  else if (!e->cv.wait_for(hold, std::chrono::milliseconds(milliseconds), ready)) return WAIT_TIMEOUT;
  if (!e->manualReset) e->signalled = false;
  return WAIT_OBJECT_0;
}

BOOL CloseHandle(HANDLE object) {
  {
    std::lock_guard<std::mutex> hold(gLock);
    auto ev = gEvents.find(reinterpret_cast<ULONG_PTR>(object));
    if (ev != gEvents.end()) {
      auto e = ev->second;
      gEvents.erase(ev);
      if (auto transport = e->transport.lock()) transport->CloseEvent(object);
      return 1;
    }
  }
  std::shared_ptr<UserHandle> handle = gHandles.Remove(object);
  if (!handle) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  handle->transport->Close(handle->file);
  return 1;
}

BOOL GetOverlappedResultEx(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred, DWORD milliseconds,
                           BOOL alertable) {
  (void)alertable;
  auto handle = Find(file);
  if (!handle || !overlapped) {
    SetLastError(handle ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return 0;
  }
  if (!WaitFor(overlapped, milliseconds)) {
    SetLastError(milliseconds == 0 ? ERROR_IO_INCOMPLETE : WAIT_TIMEOUT);
    return 0;
  }
  return Finish(StatusOf(overlapped), overlapped->InternalHigh, bytesTransferred);
}

BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL wait) {
  return GetOverlappedResultEx(file, overlapped, bytesTransferred, wait ? INFINITE : 0, 0);
}
