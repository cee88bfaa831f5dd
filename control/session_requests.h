// CTLIOCTL_AUTOCONFIG: starting, stopping and reading the sessions that
// tools run (auto-configuration, proxy detection, proxy test), within caps
// per user and in all (each refusal is written to the event log with its
// reason). The list of session holders, newest first, is guarded by its own
// mutex. A file's
// clean-up stops every session that file started; unload stops them all
// and waits for their threads.
#pragma once

#include "control/autoconfig_session.h"
#include "control/control_device.h"
#include "control/session_holder.h"

// What sessions may run at once: those of one handle, each user's own
// (administrators' included, each counted by user), and all of them; of the places in all,
// the last few are kept for administrators, so that users who fill theirs
// do not lock the host's administrators out. A session that its tool stopped
// counts for its user and in all until it has closed its connection and
// ended.
constexpr ULONG kSessionsPerHandle = 4;
constexpr ULONG kSessionsPerUser = 8;
constexpr ULONG kSessionsInAll = 64;
constexpr ULONG kSessionsKeptForAdministrators = 8;

class SessionRequests : public ControlRequestHandler {
 public:
  // Factories by session type 0, 2 and 3; a null one makes no session.
  SessionRequests(AutoConfigurationSessionFactory* server, AutoConfigurationSessionFactory* proxyDetect,
                  AutoConfigurationSessionFactory* proxyTest);
  ~SessionRequests() override;

  // The record's exact length was checked by the control device.
  NTSTATUS Handle(PIRP irp) override;
  void FileCleanedUp(PVOID file) override;

  // Holders listed now (for tests).
  ULONG Count();
  // Sessions that hold a place: listed, or stopped and still ending.
  ULONG Live();

 private:
  NTSTATUS Start(PIRP irp, UCHAR* buffer, PVOID file);
  // Under the list's mutex: STATUS_SUCCESS when the user may start one more
  // session on the file, else the refusal, with its reason in `why`.
  NTSTATUS RoomFor(PVOID file, const char* user, bool administrator, char* why, SIZE_T whySize);
  // Unlinks the newest holder of the file (any file's when anyFile); *found
  // says whether there was one. A holder whose START is still running is
  // left to that START to stop and delete: null is returned for it.
  AutoConfigurationSessionHolder* TakeFirst(PVOID file, bool anyFile, bool* found);
  static void StopAndDelete(AutoConfigurationSessionHolder* holder);

  AutoConfigurationSessionFactory* factories_[4] = {};
  ListNode sessions_;
  MutexHolder mutex_ = nullptr;
  SessionPlaces* places_ = nullptr;  // every live session's, listed or not
};

// Whether a request's port name may name a port key: empty, or "COM"
// followed by one to four digits, within its 64-byte field.
bool ValidSessionPortName(const UCHAR* field);

// The control device's handler, with the driver's three session factories.
SessionRequests* NewSessionRequests();
