// The calling process as the I/O manager stand-in knows it: who opened a
// file object and on whose behalf a request runs. A process is either this
// one (the in-process transport) or a client of the device socket, whose
// identity comes from the socket's peer credentials.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ke/ntdef.h"
#include "platform/se/token.h"

namespace platform::io {

// One piece of a shared-memory view: `length` bytes of the memory file `fd`
// from `offset`, placed `viewOffset` bytes into the view.
struct ViewPiece {
  int fd;
  ULONG64 offset;
  ULONG64 length;
  ULONG64 viewOffset;
};

class Process : public std::enable_shared_from_this<Process> {
 public:
  virtual ~Process();

  ULONG ProcessId() const { return pid_; }
  const std::string& ImageName() const { return imageName_; }
  ULONG UserId() const { return uid_; }
  ULONG GroupId() const { return gid_; }
  const std::vector<ULONG>& Groups() const { return groups_; }
  bool IsAdministrator() const { return administrator_; }
  ULONG SessionId() const { return sessionId_; }
  // The token requests of this process run with: its user, Everyone,
  // Authenticated Users, and Administrators or Users; its session.
  const platform::se::TokenRef& Token() const { return token_; }

  // Maps a view of `size` bytes made of `pieces` into the process; returns the
  // address in the process, or 0. Unmap takes that address.
  virtual ULONG_PTR MapView(const std::vector<ViewPiece>& pieces, SIZE_T size) = 0;
  virtual bool UnmapView(ULONG_PTR address) = 0;
  // Views still mapped (for leak checks when the process goes away).
  virtual SIZE_T MappedViews() const = 0;

 protected:
  Process(ULONG pid, std::string imageName, ULONG uid, ULONG gid, std::vector<ULONG> groups, ULONG sessionId);

 private:
  ULONG pid_;
  std::string imageName_;
  ULONG uid_;
  ULONG gid_;
  std::vector<ULONG> groups_;
  bool administrator_;
  ULONG sessionId_;
  platform::se::TokenRef token_;
};

using ProcessRef = std::shared_ptr<Process>;

// The group whose members count as administrators besides uid 0
// (the host's setting; none by default).
void SetAdministratorGroup(ULONG gid);
void ClearAdministratorGroup();
bool IsAdministratorIdentity(ULONG uid, ULONG gid, const std::vector<ULONG>& groups);

// Who may open a serial port device (standing in for the security
// descriptor of the ports' device class): by default every caller; once the
// host restricts them, its administrators and the members of the port group
// (none: administrators only). The host's own process may always open them.
void RestrictPortsToGroup(ULONG gid);
void RestrictPortsToAdministrators();
void OpenPortsToAll();
bool MayOpenPorts(const Process& caller);

// The user SID this platform gives a uid ("S-1-5-21-0-0-0-1000"); and back:
// the length of such a SID at the start of `text` (0 when none is there)
// with its uid, as an account lookup would give it.
std::string UserSidOf(ULONG uid);
SIZE_T UserSidAt(const std::string& text, SIZE_T at, ULONG* uid);
// A user's account name, or its number when the system has no name for it.
std::string UserNameOf(ULONG uid);

// The image name of a Linux process ("name.exe" style is not invented: the
// base name of its executable), or empty.
std::string ImageNameOfPid(ULONG pid);

// The process on whose behalf the current thread runs a request; the host's
// own process (the "System" context) when none is set.
Process* CurrentProcess();
ProcessRef CurrentProcessRef();
// This process, as an I/O caller (the in-process transport's process).
ProcessRef LocalProcess();

// Makes `process` the caller for the scope (dispatch, cleanup, close).
class ProcessScope {
 public:
  explicit ProcessScope(ProcessRef process);
  ~ProcessScope();
  ProcessScope(const ProcessScope&) = delete;
  ProcessScope& operator=(const ProcessScope&) = delete;

 private:
  ProcessRef previous_;
  struct TokenScope;
  TokenScope* token_;
};

}  // namespace platform::io

namespace platform::io {
// An in-process caller with the given identity (tests open handles as
// another user, another image or another session with it). Its views map
// into this process.
ProcessRef MakeLocalProcess(ULONG pid, std::string imageName, ULONG uid, ULONG gid, std::vector<ULONG> groups,
                            ULONG sessionId);
}  // namespace platform::io
