// The reference-counted base of the three session kinds that tools run
// through the control device (auto-configuration, proxy detection, proxy
// test), the factory interface that makes them, and the bookkeeping of their
// threads that lets unload wait for every one of them.
//
// A session starts with one reference, its holder's; `start` adds one for
// the thread it launches. Whoever drops the last reference deletes it. Posts
// go to the holder's sink, read under the count mutex, so that no post
// reaches a holder that has let go.
#pragma once

#include "chain/notification.h"
#include "control/session_places.h"
#include "core/sync.h"
#include "platform/ke/ke.h"

class AutoConfigurationSession {
 public:
  explicit AutoConfigurationSession(NotificationSink* sink);
  virtual ~AutoConfigurationSession();
  AutoConfigurationSession(const AutoConfigurationSession&) = delete;
  AutoConfigurationSession& operator=(const AutoConfigurationSession&) = delete;

  // From the CONFIG heap; null when it has no memory.
  static void* operator new(SIZE_T bytes) noexcept;
  static void operator delete(void* p) noexcept;

  // The whole AUTOCONFIG_START record (its exact length was checked by the
  // control device for the session type). False: nothing was started.
  virtual bool start(const UCHAR* request) = 0;
  // Asks the running session to end; returns once its thread has taken the
  // stop (the thread may post a little longer).
  virtual void stop() = 0;

  // Drops one reference; the last one deletes the session.
  void safeDelete();
  // The holder lets go: nothing is posted from now on.
  void Detach();
  // The session's place in its user's caps, given back when the session is
  // gone (its thread ended, and its connection with it).
  void HoldPlace(SessionPlace* place) { place_ = place; }
  // To the holder, unless it has let go. Text cut at 191 characters.
  void Post(LONG code, LONG value = 0, const char* text = nullptr);
  void Post(const Notification* notification);

 protected:
  // Adds the thread's reference and runs routine(this) on a system thread
  // that unload waits for. False (the reference dropped again) when no
  // thread could be made. The routine gets this session part as its context
  // and ends with safeDelete.
  bool LaunchThread(PKSTART_ROUTINE routine);

 private:
  NotificationSink* sink_;
  SessionPlace* place_ = nullptr;
  LONG count_ = 1;
  MutexHolder countMutex_ = nullptr;
};

class AutoConfigurationSessionFactory {
 public:
  // A new session posting to sink, or null without memory.
  virtual AutoConfigurationSession* create(NotificationSink* sink) = 0;

 protected:
  ~AutoConfigurationSessionFactory() = default;
};

// A session thread's pause: up to ms, cut short once unload has begun or
// when `cancel` (a notification event) is set. True when the full time
// passed.
bool SessionSleep(ULONG ms, PKEVENT cancel = nullptr);
// Whether unload has begun (session threads then end without lingering).
bool SessionsUnloading();
// At the control device's start: a new generation of sessions may run.
void SessionsBegin();
// At unload: cuts every session pause short and waits until every session
// thread has ended.
void SessionsUnloadAndJoin();
