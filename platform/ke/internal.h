// Shared internals of the executive stand-in. Not for drivers.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "platform/ke/ke.h"

namespace platform::ke {

enum ObjectKind : UCHAR {
  kNotificationEvent = 0,
  kSynchronizationEvent = 1,
  kMutex = 2,
  kSemaphore = 5,
  kThread = 6,
  kNotificationTimer = 8,
  kSynchronizationTimer = 9,
};

struct WaitContext;

// The dispatcher lock: every dispatcher object, wait, timer, the DPC queue and
// the system work queue are guarded by this one lock.
std::mutex& DispatcherLock();

// Wakes the waiters of an object that may have become signalled (lock held).
// A woken waiter may return at once and take the object with it (an event
// in its frame): the caller does not touch the object afterwards.
void WakeWaiters(DISPATCHER_HEADER* object);

// The deadline queue, shared by kernel timers and timed waits (lock held).
// True when a deadline expired.
bool ProcessExpired(ULONGLONG now);
// The clock switched between real and manual time (lock held).
void ClockModeChanged();

// Queues a kernel timer's DPC (lock held): for the timer thread itself when
// it expires the timer, otherwise for the DPC thread. False when it was
// already queued.
bool QueueDpcLocked(PKDPC dpc, PVOID argument1, PVOID argument2);
// Marks the calling thread as the timer thread.
void RunTimerDpcsHere();

// DPCs queued by a platform thread wait for its level to drop below
// DISPATCH_LEVEL. The level code keeps the thread's flag and calls
// RunThreadDpcs (at DISPATCH_LEVEL) when the level drops with the flag set.
void MarkThreadDpcsPending();
void RunThreadDpcs();

// Platform threads that are runnable; Settle waits for 0 (lock held to change).
extern long gBusyThreads;

// DPC and work-queue state for Settle (lock held).
bool DpcIdle();
bool WorkIdle();

// Interrupt time in 100 ns units; the clock is read without the lock.
ULONGLONG InterruptTime();
bool ClockIsManual();
// Real-time point at which interrupt time reaches `deadline` (real mode only).
std::chrono::steady_clock::time_point SteadyPointFor(ULONGLONG deadline);

}  // namespace platform::ke

struct KTHREAD {
  DISPATCHER_HEADER Header;  // signalled when the thread has ended
  platform::ke::WaitContext* CurrentWait;
  bool Alerted;
  bool Counted;  // a platform thread, counted for Settle
  bool System;   // made by PsCreateSystemThread
  KPRIORITY Priority;
  ULONG_PTR Id;
};
