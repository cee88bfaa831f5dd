// The user-mode side: a Win32-like surface through which tools and tests
// open devices ("\\.\COM3", "\\.\CSSerialProxy") and send requests, over
// one of two transports: in-process (straight into the I/O manager of this
// process) or the device socket of a running host.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/io/access.h"
#include "platform/ke/ntdef.h"

using DWORD = std::uint32_t;
using BOOL = int;
using LPVOID = void*;
using LPCVOID = const void*;
using LPDWORD = DWORD*;
using LPCSTR = const char*;

struct OVERLAPPED {
  ULONG_PTR Internal;      // status of the request
  ULONG_PTR InternalHigh;  // bytes transferred
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;  // not used here: wait with GetOverlappedResultEx
};
using LPOVERLAPPED = OVERLAPPED*;

inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;
constexpr DWORD INFINITE = 0xFFFFFFFF;

constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_NOT_READY = 21;
constexpr DWORD ERROR_BAD_LENGTH = 24;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_HANDLE_EOF = 38;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_NETNAME_DELETED = 64;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_SEM_TIMEOUT = 121;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_BUSY = 170;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_MORE_DATA = 234;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD ERROR_DELETE_PENDING = 303;
constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;
constexpr DWORD ERROR_OPERATION_ABORTED = 995;
constexpr DWORD ERROR_IO_INCOMPLETE = 996;
constexpr DWORD ERROR_IO_PENDING = 997;
constexpr DWORD ERROR_NO_TOKEN = 1008;
constexpr DWORD ERROR_NOT_FOUND = 1168;
constexpr DWORD ERROR_CONNECTION_REFUSED = 1225;
constexpr DWORD ERROR_PRIVILEGE_NOT_HELD = 1314;
constexpr DWORD ERROR_NO_SYSTEM_RESOURCES = 1450;
constexpr DWORD ERROR_TIMEOUT = 1460;
constexpr DWORD ERROR_DEVICE_REMOVED = 1617;
constexpr DWORD ERROR_INVALID_USER_BUFFER = 1784;
constexpr DWORD ERROR_NOT_ENOUGH_QUOTA = 1816;

// Win32 error of an NTSTATUS, as Windows maps them (ERROR_MR_MID_NOT_FOUND
// for a status without a mapping).
DWORD RtlNtStatusToDosError(NTSTATUS status);

DWORD GetLastError();
void SetLastError(DWORD error);

// Only OPEN_EXISTING of a device path; `flags` may hold FILE_FLAG_OVERLAPPED.
HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode, void* securityAttributes,
                   DWORD creationDisposition, DWORD flags, HANDLE templateFile);
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPOVERLAPPED overlapped);
BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize, LPVOID outBuffer,
                     DWORD outBufferSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped);
// Requests whose end runs `routine` once, with the Win32 error (0 on
// success), the bytes transferred and the caller's OVERLAPPED, whose hEvent
// the caller may use for its own data. Unlike Windows, the routine runs on
// the thread that completes the request, not as an APC of the caller's:
// possibly inside the call itself, possibly at DISPATCH_LEVEL, so it must
// not block. Only on an overlapped handle; GetOverlappedResult does not
// apply to them. FALSE (nothing sent, no routine) when the request cannot
// be sent.
using LPOVERLAPPED_COMPLETION_ROUTINE = void (*)(DWORD errorCode, DWORD bytesTransferred, LPOVERLAPPED overlapped);
BOOL ReadFileEx(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPOVERLAPPED overlapped,
                LPOVERLAPPED_COMPLETION_ROUTINE routine);
BOOL WriteFileEx(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPOVERLAPPED overlapped,
                 LPOVERLAPPED_COMPLETION_ROUTINE routine);
BOOL FlushFileBuffers(HANDLE file);
// Cancels every pending request of the handle.
BOOL CancelIo(HANDLE file);
BOOL CloseHandle(HANDLE object);
// Events: drivers signal them (a request carries the handle); the process
// waits on them. Manual-reset events stay signalled until ResetEvent.
HANDLE CreateEventA(void* securityAttributes, BOOL manualReset, BOOL initialState, LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
// Events only: WAIT_OBJECT_0, WAIT_TIMEOUT, or WAIT_FAILED for another handle.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL wait);
// Waits at most `milliseconds` (INFINITE: for ever); WAIT_TIMEOUT when the
// request is still pending then.
BOOL GetOverlappedResultEx(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred, DWORD milliseconds,
                           BOOL alertable);

namespace platform::io::user {

// Where CreateFileA sends new handles: in-process (the default), or the
// device socket of a host. Handles already open keep their transport.
void UseInProcess();
// How long a host may say nothing at all: to a connect, and after a
// request (see the socket transport for how a request that waits in the host
// for its device is told from a host that does not answer).
constexpr DWORD kHostAnswerMs = 10000;
// "the host at PATH did not answer within 10 s"
std::string NoAnswerText(const std::string& path);
// Connects to the host's socket; false (with the reason in `error`) when it
// cannot, when the host does not take the connection within kHostAnswerMs
// (NoAnswerText), or when the socket is served by another user than root or
// this process's own ("PATH is served by user NAME, not by root or you").
// Later CreateFileA calls go through it. When the host then leaves a request
// without a word for kHostAnswerMs, `silent` (if any) runs once, on a thread
// of the connection, which it must not end; then the connection ends and
// everything pending fails with ERROR_SEM_TIMEOUT.
bool UseSocket(const std::string& path, std::string* error = nullptr, std::function<void()> silent = {});
// The device names and links ("\Device\X", and "\??\COM3" with its
// target) that the current transport's I/O manager holds. GetLastError()
// is ERROR_NETNAME_DELETED when the connection to the host was lost (the
// list is then empty), ERROR_SUCCESS otherwise.
std::vector<std::pair<std::string, std::string>> ListDevices();
// Why the host refused this thread's last CreateFileA, in the host's words
// ("user nobody is not in the port group dialout"); "" when the open
// succeeded or the host gave no reason.
std::string LastOpenRefusal();
// Drops the socket connection: its handles become invalid.
void Disconnect();

}  // namespace platform::io::user
