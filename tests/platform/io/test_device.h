// A small device for the I/O manager's tests: "\Device\IoTest" with the
// link "\DosDevices\IoTest" (user path "\\.\IoTest"). Reads wait for data
// that writes bring; device controls exercise the buffered length rules,
// pending and cancellation, work items, error-log entries, mappings into the
// caller and the caller's identity.
#pragma once

#include "platform/io/io.h"

namespace iotest {

constexpr ULONG Code(ULONG function) { return CTL_CODE(FILE_DEVICE_UNKNOWN, function, METHOD_BUFFERED, FILE_ANY_ACCESS); }
// Output = input; a short output gets STATUS_BUFFER_OVERFLOW and the part that fits.
constexpr ULONG IOCTL_ECHO = Code(0x900);
// Fills the output with 0xEE and fails with STATUS_INVALID_PARAMETER, Information = output length.
constexpr ULONG IOCTL_FAIL_WITH_DATA = Code(0x901);
// Answers with Information = output length + 100 (more than the caller has room for).
constexpr ULONG IOCTL_OVERSTATE = Code(0x902);
// Pends until cancelled.
constexpr ULONG IOCTL_PEND = Code(0x903);
// Completes twice (stops the process).
constexpr ULONG IOCTL_COMPLETE_TWICE = Code(0x904);
// Pends; a work item writes an error-log entry and completes the request with the input as output.
constexpr ULONG IOCTL_WORK_ITEM = Code(0x905);
// Input u32 size: maps a zeroed block of that size into the caller; output u64 address.
constexpr ULONG IOCTL_MAP = Code(0x906);
// Input u32 offset, u8 value: the driver writes the byte into the caller's mapped block.
constexpr ULONG IOCTL_POKE = Code(0x907);
// Succeeds only for an administrator caller (STATUS_ACCESS_DENIED otherwise).
constexpr ULONG IOCTL_ADMIN_ONLY = Code(0x908);
// Output: u32 caller pid, u32 pid stored at create, u32 administrator flag, then the image name.
constexpr ULONG IOCTL_WHO = Code(0x909);
// Output: u64 open file objects, u64 pending requests, u64 user mappings (as the I/O manager counts them).
constexpr ULONG IOCTL_STATS = Code(0x90A);

// Input u64 event handle of the caller: the driver sets that event.
constexpr ULONG IOCTL_SIGNAL = Code(0x90B);

// Input u32: the driver writes it as the DWORD value "IoTestValue" of the
// service key it was loaded with.
constexpr ULONG IOCTL_SET_VALUE = Code(0x90C);
// Allocates pool with the tag "IoLk" and never frees it.
constexpr ULONG IOCTL_LEAK = Code(0x90D);

// Error-log entry written by IOCTL_WORK_ITEM.
constexpr NTSTATUS kLogErrorCode = static_cast<NTSTATUS>(0xC0070001);
constexpr ULONG kLogUniqueValue = 7;

NTSTATUS TestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

}  // namespace iotest
