// Hands calls made at dispatch level (transport callbacks) to the thread
// that runs a TimerTable: any thread queues {target, value}; the queue arms a
// 0 ms timer on its table and wakes the table's thread, which then calls
// ContextSwitch on each target in queue order, at PASSIVE_LEVEL.
//
// Every queued call is delivered: when the table has no free slot the queue
// retries from a kernel timer, and a run stopped by a target or a switch to
// another table arms a new run for the calls left behind. Only Clear and the
// destructor drop queued calls.
#pragma once

#include "core/sync.h"
#include "core/timer_table.h"

// The lock interface that queues and iterators are given.
class Lockable {
 public:
  virtual ~Lockable() = default;
  virtual void Lock() {}
  virtual void Unlock() {}
  virtual void Reset() {}
};

// A Lockable over a spin lock: Lock raises to DISPATCH_LEVEL.
class SpinLockable : public Lockable {
 public:
  void Lock() override { lock_.Lock(); }
  void Unlock() override { lock_.Unlock(); }
  void Reset() override { lock_.Reset(); }

 private:
  SpinLock lock_;
};

class ContextSwitchTarget {
 public:
  // Runs on the queue's table thread. A result of 1 ends the current run;
  // the target may move the queue to another table from here, but must not
  // delete it.
  virtual int ContextSwitch(int value) = 0;

 protected:
  ~ContextSwitchTarget() = default;
};

class ContextSwitchQueue : public TimerClient {
 public:
  // lock null: the queue's own spin lock.
  ContextSwitchQueue(ULONG capacity, TimerTable* table, Lockable* lock = nullptr);
  ~ContextSwitchQueue() override;

  // False when the queue is full (the call is not queued). Any thread, IRQL
  // <= DISPATCH_LEVEL.
  bool Schedule(ContextSwitchTarget* target, int value);
  // Drops every queued call and cancels a pending run.
  void Clear();
  // Runs the queued calls on another table's thread from now on; a pending
  // run moves with them.
  void SetTimerTable(TimerTable* table);

  // The table's thread: runs the calls queued when it starts.
  ULONG timeoutExpired(TimerSlot* handle, ULONG cookie) override;

  ULONG Queued();
  // The table the queue runs on now (SetTimerTable may change it on another
  // thread).
  TimerTable* Table();

 private:
  struct Entry {
    ContextSwitchTarget* target;
    int value;
  };

  void ArmTimer();
  static void RetryDpc(PKDPC dpc, PVOID context, PVOID, PVOID);

  SpinLockable ownLock_;
  Lockable* lock_;
  TimerSlot placeholder_;  // in no table: a run is being armed
  TimerSlot* handle_ = nullptr;  // also written by the table: LoadHandle, StoreHandle
  Entry* entries_;
  ULONG capacity_;
  ULONG head_ = 0;
  ULONG count_ = 0;
  KTIMER retryTimer_;
  KDPC retryDpc_;
  bool retryArmed_ = false;    // under the lock
  bool retryRunning_ = false;  // under the lock: the retry DPC is arming a run
  bool closing_ = false;
  // While a run calls a target: set when the queue is destroyed under the
  // call, so that the run touches nothing of it afterwards.
  bool* destroyedInRun_ = nullptr;
};
