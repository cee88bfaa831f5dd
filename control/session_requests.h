// CTLIOCTL_AUTOCONFIG: starting, stopping and reading the sessions that
// tools run (auto-configuration, proxy detection, proxy test). The list of
// session holders, newest first, is guarded by its own mutex. A file's
// clean-up stops every session that file started; unload stops them all
// and waits for their threads.
#pragma once

#include "control/autoconfig_session.h"
#include "control/control_device.h"
#include "control/session_holder.h"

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

 private:
  NTSTATUS Start(PIRP irp, UCHAR* buffer, PVOID file);
  // Unlinks the newest holder of the file (null: any file's); null when none.
  AutoConfigurationSessionHolder* TakeFirst(PVOID file, bool anyFile);
  static void StopAndDelete(AutoConfigurationSessionHolder* holder);

  AutoConfigurationSessionFactory* factories_[4] = {};
  ListNode sessions_;
  MutexHolder mutex_ = nullptr;
};

// Whether a request's port name may name a port key: empty, or "COM"
// followed by one to four digits, within its 64-byte field.
bool ValidSessionPortName(const UCHAR* field);

// The control device's handler, with the driver's three session factories.
SessionRequests* NewSessionRequests();
