// The Win32-like calls over the current transport: a table of user handles,
// synchronous and overlapped requests, cancellation and close.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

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
  std::mutex lock;  // guards pending
  std::map<OVERLAPPED*, std::shared_ptr<Request>> pending;
};

std::mutex gLock;  // guards gHandles, gNextHandle, gTransport
std::map<ULONG_PTR, std::shared_ptr<UserHandle>> gHandles;
ULONG_PTR gNextHandle = 0x40000000;  // apart from event handles, which are the kernel's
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

std::shared_ptr<Transport> Current() {
  std::lock_guard<std::mutex> hold(gLock);
  if (!gTransport) gTransport = InProcessTransport();
  return gTransport;
}

std::shared_ptr<UserHandle> Find(HANDLE h) {
  std::lock_guard<std::mutex> hold(gLock);
  auto it = gHandles.find(reinterpret_cast<ULONG_PTR>(h));
  return it == gHandles.end() ? nullptr : it->second;
}

BOOL Finish(NTSTATUS status, ULONG_PTR information, LPDWORD bytes) {
  if (bytes) *bytes = static_cast<DWORD>(information);
  if (NT_SUCCESS(status)) return 1;
  SetLastError(RtlNtStatusToDosError(status));
  return 0;
}

BOOL Issue(HANDLE h, RequestParams params, LPVOID out, DWORD outSize, LPDWORD bytes, LPOVERLAPPED ov) {
  auto handle = Find(h);
  if (!handle) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (handle->overlapped && !ov) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto req = std::make_shared<Request>();
  params.tag = gNextTag.fetch_add(1);
  params.outputLength = outSize;
  OVERLAPPED* o = handle->overlapped ? ov : nullptr;
  if (o) {
    o->Internal = static_cast<ULONG_PTR>(STATUS_PENDING);
    o->InternalHigh = 0;
    std::lock_guard<std::mutex> hold(handle->lock);
    handle->pending[o] = req;
  }
  handle->transport->Submit(handle->file, std::move(params), [req, out, outSize, o](Result r) {
    if (out && !r.output.empty()) std::memcpy(out, r.output.data(), std::min<SIZE_T>(r.output.size(), outSize));
    std::lock_guard<std::mutex> hold(req->lock);
    req->status = r.status;
    req->information = r.information;
    if (o) {
      o->InternalHigh = r.information;
      o->Internal = static_cast<ULONG_PTR>(static_cast<ULONG>(r.status));
    }
    req->done = true;
    req->cv.notify_all();
  });
  std::unique_lock<std::mutex> wait(req->lock);
  if (!o) {
    req->cv.wait(wait, [&] { return req->done; });
    return Finish(req->status, req->information, bytes);
  }
  if (!req->done) {
    SetLastError(ERROR_IO_PENDING);
    return 0;
  }
  NTSTATUS status = req->status;
  ULONG_PTR information = req->information;
  wait.unlock();
  {
    std::lock_guard<std::mutex> hold(handle->lock);
    handle->pending.erase(o);
  }
  return Finish(status, information, bytes);
}

// A request whose completion runs the caller's routine; nothing waits for it.
BOOL IssueWithRoutine(HANDLE h, RequestParams params, LPVOID out, DWORD outSize, LPOVERLAPPED ov,
                      LPOVERLAPPED_COMPLETION_ROUTINE routine) {
  auto handle = Find(h);
  if (!handle) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (!handle->overlapped || !ov || !routine) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  params.tag = gNextTag.fetch_add(1);
  params.outputLength = outSize;
  ov->Internal = static_cast<ULONG_PTR>(STATUS_PENDING);
  ov->InternalHigh = 0;
  // The completion may run before Submit returns, and the caller may reuse
  // or free `ov` once it has: neither is touched after the routine.
  handle->transport->Submit(handle->file, std::move(params), [out, outSize, ov, routine](Result r) {
    if (out && !r.output.empty()) std::memcpy(out, r.output.data(), std::min<SIZE_T>(r.output.size(), outSize));
    ov->InternalHigh = r.information;
    ov->Internal = static_cast<ULONG_PTR>(static_cast<ULONG>(r.status));
    routine(NT_SUCCESS(r.status) ? ERROR_SUCCESS : RtlNtStatusToDosError(r.status), static_cast<DWORD>(r.information),
            ov);
  });
  SetLastError(ERROR_SUCCESS);
  return 1;
}

}  // namespace

void UseTransport(std::shared_ptr<Transport> transport) {
  std::lock_guard<std::mutex> hold(gLock);
  gTransport = std::move(transport);
}

void UseInProcess() { UseTransport(InProcessTransport()); }

bool UseSocket(const std::string& path, std::string* error) {
  auto t = SocketTransport(path, error);
  if (!t) return false;
  UseTransport(std::move(t));
  return true;
}

std::vector<std::pair<std::string, std::string>> ListDevices() {
  auto req = std::make_shared<Request>();
  std::vector<std::pair<std::string, std::string>> out;
  Current()->List([req, &out](std::vector<NameEntry> names) {
    std::lock_guard<std::mutex> hold(req->lock);
    for (auto& n : names) out.emplace_back(n.name, n.target);
    req->done = true;
    req->cv.notify_all();
  });
  std::unique_lock<std::mutex> wait(req->lock);
  req->cv.wait(wait, [&] { return req->done; });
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
  transport->Open(nt, desiredAccess, gNextTag.fetch_add(1), [req, &file](NTSTATUS status, ULONG64 f) {
    std::lock_guard<std::mutex> hold(req->lock);
    req->status = status;
    file = f;
    req->done = true;
    req->cv.notify_all();
  });
  std::unique_lock<std::mutex> wait(req->lock);
  req->cv.wait(wait, [&] { return req->done; });
  if (!NT_SUCCESS(req->status)) {
    SetLastError(RtlNtStatusToDosError(req->status));
    return INVALID_HANDLE_VALUE;
  }
  auto handle = std::make_shared<UserHandle>();
  handle->transport = transport;
  handle->file = file;
  handle->overlapped = (flags & FILE_FLAG_OVERLAPPED) != 0;
  std::lock_guard<std::mutex> hold(gLock);
  ULONG_PTR value = gNextHandle;
  gNextHandle += 4;
  gHandles[value] = handle;
  SetLastError(ERROR_SUCCESS);
  return reinterpret_cast<HANDLE>(value);
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped) {
  RequestParams p;
  p.majorFunction = IRP_MJ_READ;
  return Issue(file, std::move(p), buffer, bytesToRead, bytesRead, overlapped);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPOVERLAPPED overlapped) {
  RequestParams p;
  p.majorFunction = IRP_MJ_WRITE;
  const auto* b = static_cast<const UCHAR*>(buffer);
  if (b) p.input.assign(b, b + bytesToWrite);
  return Issue(file, std::move(p), nullptr, 0, bytesWritten, overlapped);
}

BOOL ReadFileEx(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPOVERLAPPED overlapped,
                LPOVERLAPPED_COMPLETION_ROUTINE routine) {
  RequestParams p;
  p.majorFunction = IRP_MJ_READ;
  return IssueWithRoutine(file, std::move(p), buffer, bytesToRead, overlapped, routine);
}

BOOL WriteFileEx(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPOVERLAPPED overlapped,
                 LPOVERLAPPED_COMPLETION_ROUTINE routine) {
  RequestParams p;
  p.majorFunction = IRP_MJ_WRITE;
  const auto* b = static_cast<const UCHAR*>(buffer);
  if (b) p.input.assign(b, b + bytesToWrite);
  return IssueWithRoutine(file, std::move(p), nullptr, 0, overlapped, routine);
}

BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize, LPVOID outBuffer,
                     DWORD outBufferSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped) {
  RequestParams p;
  p.majorFunction = IRP_MJ_DEVICE_CONTROL;
  p.ioControlCode = ioControlCode;
  const auto* b = static_cast<const UCHAR*>(inBuffer);
  if (b) p.input.assign(b, b + inBufferSize);
  return Issue(device, std::move(p), outBuffer, outBuffer ? outBufferSize : 0, bytesReturned, overlapped);
}

BOOL FlushFileBuffers(HANDLE file) {
  RequestParams p;
  p.majorFunction = IRP_MJ_FLUSH_BUFFERS;
  auto handle = Find(file);
  if (handle && handle->overlapped) {
    // Flushing waits for its completion even on an overlapped handle.
    OVERLAPPED ov{};
    DWORD n;
    if (Issue(file, std::move(p), nullptr, 0, &n, &ov)) return 1;
    if (GetLastError() != ERROR_IO_PENDING) return 0;
    return GetOverlappedResultEx(file, &ov, &n, INFINITE, 0);
  }
  return Issue(file, std::move(p), nullptr, 0, nullptr, nullptr);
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
  std::shared_ptr<UserHandle> handle;
  {
    std::lock_guard<std::mutex> hold(gLock);
    auto ev = gEvents.find(reinterpret_cast<ULONG_PTR>(object));
    if (ev != gEvents.end()) {
      auto e = ev->second;
      gEvents.erase(ev);
      if (auto transport = e->transport.lock()) transport->CloseEvent(object);
      return 1;
    }
    auto it = gHandles.find(reinterpret_cast<ULONG_PTR>(object));
    if (it == gHandles.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return 0;
    }
    handle = it->second;
    gHandles.erase(it);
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
  std::shared_ptr<Request> req;
  {
    std::lock_guard<std::mutex> hold(handle->lock);
    auto it = handle->pending.find(overlapped);
    if (it != handle->pending.end()) req = it->second;
  }
  if (!req) {
    auto status = static_cast<NTSTATUS>(static_cast<ULONG>(overlapped->Internal));
    if (status == STATUS_PENDING) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    return Finish(status, overlapped->InternalHigh, bytesTransferred);
  }
  std::unique_lock<std::mutex> wait(req->lock);
  auto isDone = [&] { return req->done; };
  if (milliseconds == INFINITE) {
    req->cv.wait(wait, isDone);
  } else if (!req->cv.wait_for(wait, std::chrono::milliseconds(milliseconds), isDone)) {
    SetLastError(milliseconds == 0 ? ERROR_IO_INCOMPLETE : WAIT_TIMEOUT);
    return 0;
  }
  NTSTATUS status = req->status;
  ULONG_PTR information = req->information;
  wait.unlock();
  {
    std::lock_guard<std::mutex> hold(handle->lock);
    handle->pending.erase(overlapped);
  }
  return Finish(status, information, bytesTransferred);
}

BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL wait) {
  return GetOverlappedResultEx(file, overlapped, bytesTransferred, wait ? INFINITE : 0, 0);
}
