// The system's list of processes as drivers query it: the idle process, the
// host's own process and every process that the I/O manager knows as a
// caller (in-process callers and clients of the device socket).
#pragma once

#include "platform/ke/ke.h"
#include "platform/ke/rtl.h"

enum SYSTEM_INFORMATION_CLASS {
  SystemBasicInformation = 0,
  SystemProcessInformation = 5,
};

// One entry; entries follow each other at NextEntryOffset (0 in the last).
// Image names point into the same buffer.
struct SYSTEM_PROCESS_INFORMATION {
  ULONG NextEntryOffset;
  ULONG NumberOfThreads;
  LARGE_INTEGER Reserved[3];
  LARGE_INTEGER CreateTime;
  LARGE_INTEGER UserTime;
  LARGE_INTEGER KernelTime;
  UNICODE_STRING ImageName;  // empty for the idle process
  KPRIORITY BasePriority;
  HANDLE UniqueProcessId;
  HANDLE InheritedFromUniqueProcessId;
  ULONG HandleCount;
  ULONG SessionId;
  ULONG_PTR UniqueProcessKey;
};

// SystemProcessInformation only; a buffer that is too small gives
// STATUS_INFO_LENGTH_MISMATCH with the size needed in *returnLength.
NTSTATUS ZwQuerySystemInformation(SYSTEM_INFORMATION_CLASS infoClass, PVOID buffer, ULONG length,
                                  ULONG* returnLength);
