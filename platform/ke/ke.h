// The kernel executive stand-in: interrupt levels, spin locks, dispatcher
// objects (events, mutexes, semaphores, timers, threads) and waits, DPCs,
// system threads, system work items and the clock readings.
//
// Rules kept from the real kernel, checked on every call:
//  - a blocking wait (a time-out other than zero), a mutex acquisition or a
//    paged-pool allocation at DISPATCH_LEVEL stops the process with a message;
//  - a spin lock taken twice by one thread stops the process;
//  - DPCs run at DISPATCH_LEVEL, in queue order, one DPC object never twice at
//    once: a DPC queued by a platform thread runs on that thread as soon as
//    its level drops below DISPATCH_LEVEL (at once when it is below already),
//    as on a processor; a kernel timer's DPC runs on the timer thread (on the
//    DPC thread in manual time), and DPCs queued by other threads on the DPC
//    thread.
// Every timed wait, kernel timer and tick reading follows the platform clock,
// which tests may switch to manual time (platform/ke/clock.h).
#pragma once

#include "platform/ke/ntdef.h"

using KIRQL = UCHAR;
using PKIRQL = KIRQL*;
constexpr KIRQL PASSIVE_LEVEL = 0;
constexpr KIRQL APC_LEVEL = 1;
constexpr KIRQL DISPATCH_LEVEL = 2;

// ---- bug checks ------------------------------------------------------------
[[noreturn]] void KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4);
// Stops the process with a message naming the broken rule.
[[noreturn]] void PlatformBugCheck(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

constexpr ULONG IRQL_NOT_LESS_OR_EQUAL = 0x0A;
constexpr ULONG SPIN_LOCK_ALREADY_OWNED = 0x0F;
constexpr ULONG MUTEX_LEVEL_NUMBER_VIOLATION = 0x0D;
constexpr ULONG MULTIPLE_IRP_COMPLETE_REQUESTS = 0x44;
constexpr ULONG BAD_POOL_CALLER = 0xC2;
constexpr ULONG DRIVER_LEFT_LOCKED_PAGES_IN_PROCESS = 0xCB;

// ---- interrupt levels ------------------------------------------------------
KIRQL KeGetCurrentIrql();
void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql);
void KeLowerIrql(KIRQL newIrql);
KIRQL KeRaiseIrqlToDpcLevel();

// ---- spin locks ------------------------------------------------------------
using KSPIN_LOCK = ULONG_PTR;  // 0 free, otherwise the owning thread's tag
using PKSPIN_LOCK = KSPIN_LOCK*;

void KeInitializeSpinLock(PKSPIN_LOCK lock);
KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK lock);
inline void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql) { *oldIrql = KeAcquireSpinLockRaiseToDpc(lock); }
void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql);
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock);
void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock);
BOOLEAN KeTestSpinLock(PKSPIN_LOCK lock);

// ---- dispatcher objects ----------------------------------------------------
struct KWAIT_BLOCK;

struct DISPATCHER_HEADER {
  UCHAR Type;
  LONG SignalState;
  KWAIT_BLOCK* WaitListHead;  // threads waiting on this object (platform-internal)
};

enum EVENT_TYPE { NotificationEvent, SynchronizationEvent };
enum KWAIT_REASON { Executive = 0, FreePage, PageIn, PoolAllocation, DelayExecution, Suspended, UserRequest };
enum KPROCESSOR_MODE : char { KernelMode = 0, UserMode = 1 };
enum WAIT_TYPE { WaitAll, WaitAny };
enum TIMER_TYPE { NotificationTimer, SynchronizationTimer };

struct KEVENT {
  DISPATCHER_HEADER Header;
};
using PKEVENT = KEVENT*;
using PRKEVENT = KEVENT*;

struct KTHREAD;
using PKTHREAD = KTHREAD*;
using PETHREAD = KTHREAD*;
using PRKTHREAD = KTHREAD*;

struct KMUTEX {
  // Header.SignalState: 1 free, <= 0 owned (1 - recursion depth), less a mark
  // of 2^30 while threads wait for it; KeReadStateMutex reads it unmarked.
  DISPATCHER_HEADER Header;
  PKTHREAD OwnerThread;
  ULONG Level;
};
using PKMUTEX = KMUTEX*;
using PRKMUTEX = KMUTEX*;
using KMUTANT = KMUTEX;

struct KSEMAPHORE {
  DISPATCHER_HEADER Header;
  LONG Limit;
};
using PKSEMAPHORE = KSEMAPHORE*;
using PRKSEMAPHORE = KSEMAPHORE*;

struct KDPC;
using PKDPC = KDPC*;
using PRKDPC = KDPC*;
using PKDEFERRED_ROUTINE = void (*)(PKDPC dpc, PVOID deferredContext, PVOID systemArgument1, PVOID systemArgument2);

struct KDPC {
  PKDEFERRED_ROUTINE DeferredRoutine;
  PVOID DeferredContext;
  PVOID SystemArgument1;
  PVOID SystemArgument2;
  BOOLEAN Inserted;  // queued, not yet started (platform-internal)
  void* Queue;       // the queue it waits in (platform-internal)
};

struct KTIMER {
  DISPATCHER_HEADER Header;
  ULONGLONG DueTime;  // interrupt time (100 ns) at which it expires
  LONG Period;        // ms, 0 for one-shot
  PKDPC Dpc;
  BOOLEAN Inserted;
  ULONGLONG Sequence;  // platform-internal
};
using PKTIMER = KTIMER*;

void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state);
LONG KeSetEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait);
LONG KeResetEvent(PRKEVENT event);
void KeClearEvent(PRKEVENT event);
LONG KeReadStateEvent(PRKEVENT event);

void KeInitializeMutex(PRKMUTEX mutex, ULONG level);
LONG KeReleaseMutex(PRKMUTEX mutex, BOOLEAN wait);
LONG KeReadStateMutex(PRKMUTEX mutex);

void KeInitializeSemaphore(PRKSEMAPHORE semaphore, LONG count, LONG limit);
LONG KeReleaseSemaphore(PRKSEMAPHORE semaphore, KPRIORITY increment, LONG adjustment, BOOLEAN wait);
LONG KeReadStateSemaphore(PRKSEMAPHORE semaphore);

void KeInitializeTimer(PKTIMER timer);
void KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type);
// Due time: negative = relative, in 100 ns; positive = absolute system time.
BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER dueTime, PKDPC dpc);
BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER dueTime, LONG periodMs, PKDPC dpc);
BOOLEAN KeCancelTimer(PKTIMER timer);
BOOLEAN KeReadStateTimer(PKTIMER timer);

void KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID deferredContext);
BOOLEAN KeInsertQueueDpc(PRKDPC dpc, PVOID systemArgument1, PVOID systemArgument2);
BOOLEAN KeRemoveQueueDpc(PRKDPC dpc);
// Waits until every DPC queued before the call has run.
void KeFlushQueuedDpcs();

// Objects: any of the dispatcher objects above, or a thread (signalled when it ends).
// Time-out: null waits for ever; negative is relative (100 ns); positive absolute system time.
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                               PLARGE_INTEGER timeout);
constexpr ULONG THREAD_WAIT_OBJECTS = 3;
constexpr ULONG MAXIMUM_WAIT_OBJECTS = 64;
struct KWAIT_BLOCK_ARRAY_ENTRY {
  PVOID Reserved[6];
};
NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE waitType, KWAIT_REASON reason,
                                  KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER timeout,
                                  KWAIT_BLOCK_ARRAY_ENTRY* waitBlockArray);
inline NTSTATUS KeWaitForMutexObject(PVOID m, KWAIT_REASON r, KPROCESSOR_MODE mode, BOOLEAN a, PLARGE_INTEGER t) {
  return KeWaitForSingleObject(m, r, mode, a, t);
}
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER interval);
// Makes the thread's current or next alertable wait return STATUS_ALERTED.
BOOLEAN KeAlertThread(PKTHREAD thread, KPROCESSOR_MODE mode);

// ---- threads -----------------------------------------------------------------
using PKSTART_ROUTINE = void (*)(PVOID context);
using PHANDLE = HANDLE*;
struct CLIENT_ID {
  HANDLE UniqueProcess;
  HANDLE UniqueThread;
};
struct OBJECT_ATTRIBUTES;

constexpr ACCESS_MASK THREAD_ALL_ACCESS = 0x001FFFFF;
constexpr LONG LOW_REALTIME_PRIORITY = 16;
constexpr LONG HIGH_PRIORITY = 31;

NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ULONG desiredAccess, OBJECT_ATTRIBUTES* objectAttributes,
                              HANDLE processHandle, CLIENT_ID* clientId, PKSTART_ROUTINE startRoutine,
                              PVOID startContext);
[[noreturn]] NTSTATUS PsTerminateSystemThread(NTSTATUS exitStatus);
PKTHREAD KeGetCurrentThread();
inline PETHREAD PsGetCurrentThread() { return KeGetCurrentThread(); }
HANDLE PsGetCurrentThreadId();
HANDLE PsGetCurrentProcessId();
namespace platform::ke {
// The I/O manager names the process on whose behalf a thread runs a request;
// PsGetCurrentProcessId answers with it (null hook or 0: this process).
using ProcessIdHook = ULONG (*)();
void SetProcessIdHook(ProcessIdHook hook);
}  // namespace platform::ke
KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority);
BOOLEAN PsIsSystemThread(PETHREAD thread);

// ---- system work items -------------------------------------------------------
enum WORK_QUEUE_TYPE { CriticalWorkQueue, DelayedWorkQueue, HyperCriticalWorkQueue };
using PWORKER_THREAD_ROUTINE = void (*)(PVOID parameter);
struct WORK_QUEUE_ITEM {
  WORK_QUEUE_ITEM* Next;  // platform-internal
  PWORKER_THREAD_ROUTINE WorkerRoutine;
  PVOID Parameter;
};
using PWORK_QUEUE_ITEM = WORK_QUEUE_ITEM*;
inline void ExInitializeWorkItem(PWORK_QUEUE_ITEM item, PWORKER_THREAD_ROUTINE routine, PVOID parameter) {
  item->Next = nullptr;
  item->WorkerRoutine = routine;
  item->Parameter = parameter;
}
// Runs the item's routine at PASSIVE_LEVEL on a system worker thread.
void ExQueueWorkItem(PWORK_QUEUE_ITEM item, WORK_QUEUE_TYPE queueType);

// ---- clock -------------------------------------------------------------------
// Ticks are 1 ms long here (KeQueryTimeIncrement returns 10000).
void KeQueryTickCount(PLARGE_INTEGER tickCount);
ULONG KeQueryTimeIncrement();
ULONGLONG KeQueryInterruptTime();  // 100 ns since start
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency);
void KeQuerySystemTime(PLARGE_INTEGER currentTime);  // 100 ns since 1601 UTC
void ExSystemTimeToLocalTime(PLARGE_INTEGER systemTime, PLARGE_INTEGER localTime);
void ExLocalTimeToSystemTime(PLARGE_INTEGER localTime, PLARGE_INTEGER systemTime);

// ---- version ---------------------------------------------------------------
BOOLEAN PsGetVersion(ULONG* majorVersion, ULONG* minorVersion, ULONG* buildNumber, void* csdVersion);

// ---- debug output -------------------------------------------------------------
ULONG DbgPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
