#include "redirector/server_connection.h"

ServerConnection::ServerConnection(ConnectionOwner* owner, TimerTable* table, MutexHolder* lock)
    : TimerClient(table), owner_(owner), lock_(lock) {
  ServerConnection::Reset();
  if (timerTable != nullptr) {
    timerTable->SetTimer(this, &startupTimer_, kStartupDelay, 0);
    WakeTimerThread(this);
  }
}

ServerConnection::~ServerConnection() {
  if (timerTable != nullptr) {
    timerTable->CancelTimer(&startupTimer_);
    timerTable->CancelTimer(&retryTimer_);
  }
}

void ServerConnection::SetLineControl(ULONG dataBits, ULONG parity, ULONG stopCode) {
  dataBits_ = dataBits;
  parity_ = parity;
  stopCode_ = stopCode;
}

bool ServerConnection::AcceptConnection() {
  state_ = LINK_ACCEPTED;
  return true;
}

bool ServerConnection::Disconnect() {
  if (state_ != LINK_RETRYING) state_ = LINK_IDLE;
  return true;
}

bool ServerConnection::Reset() {
  if (state_ != LINK_RETRYING) state_ = LINK_IDLE;
  retryInterval_ = kRetryInterval;
  return true;
}

bool ServerConnection::RetryAfter(ULONG ms) {
  if (state_ == LINK_RETRYING && timerTable != nullptr) {
    timerTable->SetTimer(this, &retryTimer_, ms, 0);
    WakeTimerThread(this);
  }
  return true;
}

bool ServerConnection::Stop() {
  SetState(LINK_IDLE);
  return true;
}

void ServerConnection::StartRetry() {
  state_ = LINK_RETRYING;
  owner_->RetryPending();
  if (state_ == LINK_RETRYING && timerTable != nullptr) {
    retryCount_ = kRetryCount;
    timerTable->SetTimer(this, &retryTimer_, retryInterval_, 0);
    WakeTimerThread(this);
  }
}

void ServerConnection::SetState(ULONG state) {
  ULONG old = state_;
  retryCount_ = 0;
  if (timerTable != nullptr) timerTable->CancelTimer(&retryTimer_);
  if (state != LINK_RETRYING) state_ = state;
  if (old == LINK_RETRYING) owner_->RetryEnded();
}

bool ServerConnection::HandleBaseTimer(TimerSlot* handle) {
  if (handle == startupTimer_) {
    startupTimer_ = nullptr;
    owner_->EngineReady(true);
    return true;
  }
  if (handle == retryTimer_) {
    retryTimer_ = nullptr;
    if (--retryCount_ < 1) {
      SetState(LINK_IDLE);
    } else {
      owner_->RetryPending();
      if (state_ == LINK_RETRYING && timerTable != nullptr) {
        timerTable->SetTimer(this, &retryTimer_, retryInterval_, 0);
        WakeTimerThread(this);
      }
    }
    return true;
  }
  return false;
}

ULONG ServerConnection::timeoutExpired(TimerSlot* handle, ULONG) {
  Lock();
  HandleBaseTimer(handle);
  Unlock();
  return 0;
}
