// The I/O manager stand-in as drivers see it: driver and device objects,
// symbolic links, file objects, I/O requests (IRPs) with their stack
// location, completion, cancellation and the cancel spin lock.
//
// Rules kept from the real I/O manager, checked on every call:
//  - an IRP is completed exactly once; a second IoCompleteRequest stops the
//    process (MULTIPLE_IRP_COMPLETE_REQUESTS);
//  - buffered requests (DO_BUFFERED_IO, METHOD_BUFFERED) see one system
//    buffer; the I/O manager copies output back to the caller only when the
//    request ends with success or STATUS_BUFFER_OVERFLOW, Information bytes
//    at most;
//  - the last handle of a file object sends IRP_MJ_CLEANUP, the last
//    reference (handles and requests in flight) IRP_MJ_CLOSE.
#pragma once

#include "platform/ke/ke.h"
#include "platform/ke/ob.h"
#include "platform/ke/rtl.h"

// ---- lists -----------------------------------------------------------------
#ifndef COMSTRAND_LIST_ENTRY_DEFINED
#define COMSTRAND_LIST_ENTRY_DEFINED
struct LIST_ENTRY {
  LIST_ENTRY* Flink;
  LIST_ENTRY* Blink;
};
using PLIST_ENTRY = LIST_ENTRY*;
inline void InitializeListHead(PLIST_ENTRY head) { head->Flink = head->Blink = head; }
inline bool IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }
inline void InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry) {
  entry->Flink = head;
  entry->Blink = head->Blink;
  head->Blink->Flink = entry;
  head->Blink = entry;
}
inline void InsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry) {
  entry->Blink = head;
  entry->Flink = head->Flink;
  head->Flink->Blink = entry;
  head->Flink = entry;
}
inline bool RemoveEntryList(PLIST_ENTRY entry) {
  PLIST_ENTRY f = entry->Flink;
  PLIST_ENTRY b = entry->Blink;
  b->Flink = f;
  f->Blink = b;
  return f == b;
}
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head) {
  PLIST_ENTRY e = head->Flink;
  RemoveEntryList(e);
  return e;
}
#define CONTAINING_RECORD(address, type, field) \
  (reinterpret_cast<type*>(reinterpret_cast<char*>(address) - offsetof(type, field)))
#endif

// ---- constants ---------------------------------------------------------------
constexpr UCHAR IRP_MJ_CREATE = 0x00;
constexpr UCHAR IRP_MJ_CLOSE = 0x02;
constexpr UCHAR IRP_MJ_READ = 0x03;
constexpr UCHAR IRP_MJ_WRITE = 0x04;
constexpr UCHAR IRP_MJ_QUERY_INFORMATION = 0x05;
constexpr UCHAR IRP_MJ_SET_INFORMATION = 0x06;
constexpr UCHAR IRP_MJ_FLUSH_BUFFERS = 0x09;
constexpr UCHAR IRP_MJ_DEVICE_CONTROL = 0x0E;
constexpr UCHAR IRP_MJ_INTERNAL_DEVICE_CONTROL = 0x0F;
constexpr UCHAR IRP_MJ_SHUTDOWN = 0x10;
constexpr UCHAR IRP_MJ_CLEANUP = 0x12;
constexpr UCHAR IRP_MJ_MAXIMUM_FUNCTION = 0x1B;

constexpr ULONG FILE_DEVICE_UNKNOWN = 0x22;
constexpr ULONG FILE_DEVICE_SERIAL_PORT = 0x1B;
constexpr ULONG FILE_DEVICE_SECURE_OPEN = 0x00000100;

constexpr ULONG METHOD_BUFFERED = 0;
constexpr ULONG METHOD_IN_DIRECT = 1;
constexpr ULONG METHOD_OUT_DIRECT = 2;
constexpr ULONG METHOD_NEITHER = 3;
constexpr ULONG FILE_ANY_ACCESS = 0;
constexpr ULONG FILE_READ_ACCESS = 1;
constexpr ULONG FILE_WRITE_ACCESS = 2;
constexpr ULONG CTL_CODE(ULONG deviceType, ULONG function, ULONG method, ULONG access) {
  return (deviceType << 16) | (access << 14) | (function << 2) | method;
}
constexpr ULONG METHOD_FROM_CTL_CODE(ULONG code) { return code & 3; }
constexpr ULONG DEVICE_TYPE_FROM_CTL_CODE(ULONG code) { return (code >> 16) & 0xFFFF; }

constexpr ULONG DO_BUFFERED_IO = 0x00000004;
constexpr ULONG DO_EXCLUSIVE = 0x00000008;
constexpr ULONG DO_DIRECT_IO = 0x00000010;
constexpr ULONG DO_DEVICE_INITIALIZING = 0x00000080;

constexpr CCHAR IO_NO_INCREMENT = 0;
constexpr CCHAR IO_SERIAL_INCREMENT = 2;

constexpr UCHAR SL_PENDING_RETURNED = 0x01;

#include "platform/io/access.h"  // IWYU pragma: export

enum FILE_INFORMATION_CLASS {
  FileBasicInformation = 4,
  FileStandardInformation = 5,
  FilePositionInformation = 14,
  FileAllocationInformation = 19,
  FileEndOfFileInformation = 20,
};

struct FILE_BASIC_INFORMATION {
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  ULONG FileAttributes;
};
struct FILE_STANDARD_INFORMATION {
  LARGE_INTEGER AllocationSize;
  LARGE_INTEGER EndOfFile;
  ULONG NumberOfLinks;
  BOOLEAN DeletePending;
  BOOLEAN Directory;
};
struct FILE_POSITION_INFORMATION {
  LARGE_INTEGER CurrentByteOffset;
};
static_assert(sizeof(FILE_STANDARD_INFORMATION) == 24);

// ---- objects -----------------------------------------------------------------
struct IRP;
using PIRP = IRP*;
struct DEVICE_OBJECT;
using PDEVICE_OBJECT = DEVICE_OBJECT*;
struct DRIVER_OBJECT;
using PDRIVER_OBJECT = DRIVER_OBJECT*;
struct MDL;
using PMDL = MDL*;

using PDRIVER_DISPATCH = NTSTATUS (*)(PDEVICE_OBJECT deviceObject, PIRP irp);
using PDRIVER_UNLOAD = void (*)(PDRIVER_OBJECT driverObject);
using PDRIVER_CANCEL = void (*)(PDEVICE_OBJECT deviceObject, PIRP irp);
using PDRIVER_INITIALIZE = NTSTATUS (*)(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

constexpr USHORT IO_TYPE_DEVICE = 3;
constexpr USHORT IO_TYPE_DRIVER = 4;
struct DRIVER_OBJECT {
  USHORT Type;  // IO_TYPE_DRIVER
  USHORT Size;
  PDEVICE_OBJECT DeviceObject;  // the driver's devices, newest first, through NextDevice
  ULONG Flags;
  UNICODE_STRING DriverName;
  PUNICODE_STRING HardwareDatabase;
  PDRIVER_INITIALIZE DriverInit;
  PDRIVER_UNLOAD DriverUnload;
  PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
};

struct DEVICE_OBJECT {
  USHORT Type;  // IO_TYPE_DEVICE
  USHORT Size;
  LONG ReferenceCount;
  PDRIVER_OBJECT DriverObject;
  PDEVICE_OBJECT NextDevice;
  PIRP CurrentIrp;
  ULONG Flags;
  ULONG Characteristics;
  PVOID DeviceExtension;
  ULONG DeviceType;
  CCHAR StackSize;
  ULONG AlignmentRequirement;
};

// A file object: one open of a device. Each handle that user mode holds
// names one file object here (handles are never duplicated).
struct FILE_OBJECT {
  USHORT Size;
  PDEVICE_OBJECT DeviceObject;
  PVOID FsContext;
  PVOID FsContext2;
  UNICODE_STRING FileName;
  LARGE_INTEGER CurrentByteOffset;
  ULONG Flags;
  BOOLEAN DeletePending;
  BOOLEAN ReadAccess;
  BOOLEAN WriteAccess;
};
using PFILE_OBJECT = FILE_OBJECT*;

struct IO_STATUS_BLOCK {
  union {
    NTSTATUS Status;
    PVOID Pointer;
  };
  ULONG_PTR Information;
};
using PIO_STATUS_BLOCK = IO_STATUS_BLOCK*;

struct IO_STACK_LOCATION {
  UCHAR MajorFunction;
  UCHAR MinorFunction;
  UCHAR Flags;
  UCHAR Control;
  union {
    struct {
      ACCESS_MASK DesiredAccess;
      ULONG Options;
      USHORT FileAttributes;
      USHORT ShareAccess;
    } Create;
    struct {
      ULONG Length;
      ULONG Key;
      LARGE_INTEGER ByteOffset;
    } Read;
    struct {
      ULONG Length;
      ULONG Key;
      LARGE_INTEGER ByteOffset;
    } Write;
    struct {
      ULONG Length;
      FILE_INFORMATION_CLASS FileInformationClass;
    } QueryFile;
    struct {
      ULONG Length;
      FILE_INFORMATION_CLASS FileInformationClass;
    } SetFile;
    struct {
      ULONG OutputBufferLength;
      ULONG InputBufferLength;
      ULONG IoControlCode;
      PVOID Type3InputBuffer;
    } DeviceIoControl;
    struct {
      PVOID Argument1;
      PVOID Argument2;
      PVOID Argument3;
      PVOID Argument4;
    } Others;
  } Parameters;
  PDEVICE_OBJECT DeviceObject;
  PFILE_OBJECT FileObject;
};
using PIO_STACK_LOCATION = IO_STACK_LOCATION*;

// IoCancelIrp sets it on any thread while drivers test it on theirs: every
// read and write of the flag is atomic.
struct IRP_CANCEL_FLAG {
  BOOLEAN value;
  operator BOOLEAN() const { return __atomic_load_n(&value, __ATOMIC_SEQ_CST); }
  IRP_CANCEL_FLAG& operator=(BOOLEAN v) {
    __atomic_store_n(&value, v, __ATOMIC_SEQ_CST);
    return *this;
  }
};

struct IRP {
  USHORT Size;
  PMDL MdlAddress;
  ULONG Flags;
  union {
    PIRP MasterIrp;
    PVOID SystemBuffer;
  } AssociatedIrp;
  IO_STATUS_BLOCK IoStatus;
  KPROCESSOR_MODE RequestorMode;
  BOOLEAN PendingReturned;
  CHAR StackCount;
  CHAR CurrentLocation;
  IRP_CANCEL_FLAG Cancel;
  KIRQL CancelIrql;
  PDRIVER_CANCEL CancelRoutine;  // installed and withdrawn by atomic exchange
  PVOID UserBuffer;
  struct {
    struct {
      PVOID DriverContext[4];
      PETHREAD Thread;
      LIST_ENTRY ListEntry;
      PIO_STACK_LOCATION CurrentStackLocation;
      PFILE_OBJECT OriginalFileObject;
    } Overlay;
  } Tail;
};

// ---- driver and device objects ---------------------------------------------------
// Creates a device named `deviceName` (a "\Device\..." path, or unnamed when
// null) with a zero-filled extension of `extensionSize` bytes; the device
// starts with DO_DEVICE_INITIALIZING, which the driver clears.
NTSTATUS IoCreateDevice(PDRIVER_OBJECT driverObject, ULONG extensionSize, PUNICODE_STRING deviceName,
                        ULONG deviceType, ULONG characteristics, BOOLEAN exclusive, PDEVICE_OBJECT* deviceObject);
// Removes the name at once; the object goes when its last file object has closed.
void IoDeleteDevice(PDEVICE_OBJECT deviceObject);
// Links: "\DosDevices\COM3" or "\??\COM3" to "\Device\CSSerial2", so that the
// user-mode path "\\.\COM3" names the device.
NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING symbolicLinkName, PUNICODE_STRING deviceName);
NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING symbolicLinkName);

// ---- requests --------------------------------------------------------------------
inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp) { return irp->Tail.Overlay.CurrentStackLocation; }
inline void IoMarkIrpPending(PIRP irp) { IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED; }
// Completes the request: runs at or below DISPATCH_LEVEL; a second call for
// the same IRP stops the process.
void IoCompleteRequest(PIRP irp, CCHAR priorityBoost);
// Sends the request to the device's dispatch routine for its major function.
NTSTATUS IoCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp);
// Sets the Cancel flag and calls the installed cancel routine, if any, with
// the cancel spin lock held (the routine releases it). TRUE when a routine ran.
BOOLEAN IoCancelIrp(PIRP irp);

inline PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL routine) {
  return __atomic_exchange_n(&irp->CancelRoutine, routine, __ATOMIC_SEQ_CST);
}
void IoAcquireCancelSpinLock(PKIRQL irql);
void IoReleaseCancelSpinLock(KIRQL irql);

// Requests from user mode that the I/O manager stand-in serves are 64-bit.
BOOLEAN IoIs32bitProcess(PIRP irp);

// Requests a driver builds itself (one stack location is enough here).
PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN chargeQuota);
void IoFreeIrp(PIRP irp);
