// Shared internals of the executive stand-in. Not for drivers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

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

// Objects whose waiters want waking once no lock is held.
using ObjectList = std::vector<DISPATCHER_HEADER*>;

// The timer lock: the deadline queue (kernel timers, and timed waits in
// manual time) and the timer thread's state. Objects' wait lists have locks
// of their own (see dispatcher.cpp): a thread may take the timer lock while
// it holds those, never those while it holds the timer lock.
std::mutex& TimerLock();

// The deadline queue (timer lock held): ends the waits and expires the
// kernel timers due by `now`; the expired timers go to `signalled`, for
// WakeSignalled once the lock is left. True when a deadline expired.
bool ProcessExpired(ULONGLONG now, ObjectList& signalled);
// Wakes the waiters of signalled objects (no lock held).
void WakeSignalled(ObjectList& objects);
// The clock switched between real and manual time (no lock held).
void ClockModeChanged();
// A thread ended: its object is signalled and its waiters woken.
void SignalThreadEnded(KTHREAD* thread);

// Queues a kernel timer's DPC (timer lock held): for the timer thread itself when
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

// Thread objects held now for threads that the platform did not make (each
// goes when its thread ends).
long ForeignThreadObjects();

// Platform threads that are runnable; Settle waits for 0. Changed with
// acquire and release, so that Settle, seeing 0, sees what the threads did
// before they went to sleep.
extern std::atomic<long> gBusyThreads;

// DPC and work-queue state for Settle.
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
  platform::ke::WaitContext* CurrentWait;  // the wait it sleeps in (atomic)
  platform::ke::WaitContext* AlertWait;    // the alertable wait it sleeps in (its slot's lock)
  bool Alerted;
  bool Counted;  // a platform thread, counted for Settle
  bool System;   // made by PsCreateSystemThread
  KPRIORITY Priority;
  ULONG_PTR Id;
};
