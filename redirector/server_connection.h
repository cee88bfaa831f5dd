// The base of a port session's connection: the connection state, the line
// settings the session asked for, a start-up timer and the retry timer of an
// inbound connection that waits for the session. Everything is reported to
// the session through ConnectionOwner. TelnetConnection does the network
// work; CPCConnection, derived from it, is the one the sessions use.
//
// Every operation runs on the port's worker thread or the application's
// thread, under the session's mutex.
#pragma once

#include "core/sync.h"
#include "core/timer_table.h"
#include "redirector/connection_owner.h"

enum LinkState : ULONG {
  LINK_IDLE = 0,
  LINK_DIALLING = 5,
  LINK_ACCEPTED = 7,
  LINK_CONNECTED = 8,
  LINK_RETRYING = 10,
};

class ServerConnection : public TimerClient {
 public:
  static constexpr ULONG kRetryInterval = 2900;
  static constexpr LONG kRetryCount = 9;
  static constexpr ULONG kStartupDelay = 10;

  // lock: the holder of the session's mutex, shared with the pipes.
  ServerConnection(ConnectionOwner* owner, TimerTable* table, MutexHolder* lock);
  ~ServerConnection() override;

  // Worker thread: takes Lock around the timer.
  ULONG timeoutExpired(TimerSlot* handle, ULONG cookie) override;

  virtual ULONG GetRemoteAddress() { return 0; }
  virtual int Send(const void* bytes, USHORT length) { return 0; }
  virtual int Receive(void* buffer, USHORT length) { return 0; }
  virtual void SendBreak(bool on) {}
  virtual void SetBaudRate(ULONG baud) { baud_ = baud; }
  virtual void SetLineControl(ULONG dataBits, ULONG parity, ULONG stopCode);
  virtual void ModemStateChanged(ULONG value, ULONG mask) {}
  virtual void ComPortControlNegotiated(bool negotiated) { owner_->ComPortControlNegotiated(negotiated); }
  virtual const char* GetSignature() { return ""; }
  virtual void FlowControlSuspended(bool suspended) {}
  virtual bool Dial(char* text) { return false; }
  virtual bool AcceptConnection();
  virtual bool Disconnect();
  virtual bool Reset();
  virtual bool RetryAfter(ULONG ms);
  virtual bool Stop();
  virtual void ReloadSecurity() {}
  virtual void Spare() {}
  virtual bool IsActive() { return state_ != LINK_IDLE && state_ != LINK_RETRYING; }
  virtual void Lock() { LockMutexObject(lock_ != nullptr ? *lock_ : nullptr); }
  virtual void Unlock() { UnlockMutexObject(lock_ != nullptr ? *lock_ : nullptr); }
  virtual int EnableNotify() { return 0; }
  virtual void Log(const char* text) { owner_->Log(text); }

  void StartRetry();
  void SetState(ULONG state);

  ULONG State() const { return state_; }
  ULONG StoredBaud() const { return baud_; }
  ULONG StoredParity() const { return parity_; }
  ULONG StoredDataBits() const { return dataBits_; }
  ULONG StoredStopCode() const { return stopCode_; }
  ConnectionOwner* Owner() const { return owner_; }

 protected:
  // The retry and start-up timers, under Lock.
  bool HandleBaseTimer(TimerSlot* handle);

  ConnectionOwner* owner_;
  MutexHolder* lock_;
  ULONG state_ = LINK_IDLE;
  TimerSlot* startupTimer_ = nullptr;
  LONG retryCount_ = 0;
  ULONG retryInterval_ = kRetryInterval;
  TimerSlot* retryTimer_ = nullptr;
  ULONG baud_ = 9600;
  ULONG parity_ = 'N';
  ULONG dataBits_ = 8;
  ULONG stopCode_ = 1;
};
