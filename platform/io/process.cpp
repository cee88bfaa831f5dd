// Calling processes: identity, the current caller of a thread, and views
// mapped into this process for in-process callers.
#include <sys/mman.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <vector>
#include <mutex>

#include "platform/io/internal.h"

namespace platform::io {
namespace {

std::mutex gAdminLock;
bool gHaveAdminGroup = false;
ULONG gAdminGroup = 0;

std::mutex gPortsLock;
bool gPortsRestricted = false;
bool gHavePortGroup = false;
ULONG gPortGroup = 0;

thread_local ProcessRef tCurrent;

// Kept for the whole run (processes may go away during static destruction).
std::mutex& gLiveLock = *new std::mutex;
std::vector<Process*>& gLive = *new std::vector<Process*>;  // every constructed process, until destroyed

// A process whose views are mappings in this address space.
class LocalProcessImpl : public Process {
 public:
  LocalProcessImpl(ULONG pid, std::string imageName, ULONG uid, ULONG gid, std::vector<ULONG> groups, ULONG sessionId)
      : Process(pid, std::move(imageName), uid, gid, std::move(groups), sessionId) {}
  ~LocalProcessImpl() override {
    for (auto& [address, size] : views_) munmap(reinterpret_cast<void*>(address), size);
  }

  ULONG_PTR MapView(const std::vector<ViewPiece>& pieces, SIZE_T size) override {
    void* base = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return 0;
    for (const ViewPiece& p : pieces) {
      void* at = static_cast<char*>(base) + p.viewOffset;
      if (mmap(at, p.length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, p.fd, static_cast<off_t>(p.offset)) ==
          MAP_FAILED) {
        munmap(base, size);
        return 0;
      }
    }
    std::lock_guard<std::mutex> hold(lock_);
    views_[reinterpret_cast<ULONG_PTR>(base)] = size;
    return reinterpret_cast<ULONG_PTR>(base);
  }

  bool UnmapView(ULONG_PTR address) override {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = views_.find(address);
    if (it == views_.end()) return false;
    munmap(reinterpret_cast<void*>(address), it->second);
    views_.erase(it);
    return true;
  }

  SIZE_T MappedViews() const override {
    std::lock_guard<std::mutex> hold(lock_);
    return views_.size();
  }

 private:
  mutable std::mutex lock_;
  std::map<ULONG_PTR, SIZE_T> views_;
};

std::vector<ULONG> OwnGroups() {
  std::vector<gid_t> g(static_cast<size_t>(getgroups(0, nullptr)) + 1);
  int n = getgroups(static_cast<int>(g.size()), g.data());
  std::vector<ULONG> out;
  for (int i = 0; i < n; ++i) out.push_back(g[static_cast<size_t>(i)]);
  return out;
}

}  // namespace

Process::Process(ULONG pid, std::string imageName, ULONG uid, ULONG gid, std::vector<ULONG> groups, ULONG sessionId)
    : pid_(pid),
      imageName_(std::move(imageName)),
      uid_(uid),
      gid_(gid),
      groups_(std::move(groups)),
      administrator_(IsAdministratorIdentity(uid, gid, groups_)),
      sessionId_(sessionId) {
  platform::se::TokenDescription description;
  description.user = UserSidOf(uid);
  constexpr ULONG kEnabled = 0x7;  // mandatory, enabled by default, enabled
  description.groups = {{"S-1-1-0", kEnabled}, {"S-1-5-11", kEnabled},
                 {administrator_ ? "S-1-5-32-544" : "S-1-5-32-545", kEnabled}};
  description.sessionId = sessionId;
  token_ = platform::se::MakeToken(description);
  std::lock_guard<std::mutex> hold(gLiveLock);
  gLive.push_back(this);
}

Process::~Process() {
  CloseUserEvents(this);
  std::lock_guard<std::mutex> hold(gLiveLock);
  std::erase(gLive, this);
}

std::vector<ProcessRef> LiveProcesses() {
  std::lock_guard<std::mutex> hold(gLiveLock);
  std::vector<ProcessRef> out;
  for (Process* p : gLive)
    if (auto ref = p->weak_from_this().lock()) out.push_back(std::move(ref));
  return out;
}

void SetAdministratorGroup(ULONG gid) {
  std::lock_guard<std::mutex> hold(gAdminLock);
  gHaveAdminGroup = true;
  gAdminGroup = gid;
}

void ClearAdministratorGroup() {
  std::lock_guard<std::mutex> hold(gAdminLock);
  gHaveAdminGroup = false;
}

bool IsAdministratorIdentity(ULONG uid, ULONG gid, const std::vector<ULONG>& groups) {
  if (uid == 0) return true;
  std::lock_guard<std::mutex> hold(gAdminLock);
  if (!gHaveAdminGroup) return false;
  if (gid == gAdminGroup) return true;
  for (ULONG g : groups)
    if (g == gAdminGroup) return true;
  return false;
}

void RestrictPortsToGroup(ULONG gid) {
  std::lock_guard<std::mutex> hold(gPortsLock);
  gPortsRestricted = true;
  gHavePortGroup = true;
  gPortGroup = gid;
}

void RestrictPortsToAdministrators() {
  std::lock_guard<std::mutex> hold(gPortsLock);
  gPortsRestricted = true;
  gHavePortGroup = false;
}

void OpenPortsToAll() {
  std::lock_guard<std::mutex> hold(gPortsLock);
  gPortsRestricted = false;
  gHavePortGroup = false;
}

bool MayOpenPorts(const Process& caller) {
  if (&caller == LocalProcess().get() || caller.IsAdministrator()) return true;
  std::lock_guard<std::mutex> hold(gPortsLock);
  if (!gPortsRestricted) return true;
  if (!gHavePortGroup) return false;
  if (caller.GroupId() == gPortGroup) return true;
  for (ULONG g : caller.Groups())
    if (g == gPortGroup) return true;
  return false;
}

namespace {
constexpr char kUserSidPrefix[] = "S-1-5-21-0-0-0-";
}  // namespace

std::string UserSidOf(ULONG uid) { return kUserSidPrefix + std::to_string(uid); }

SIZE_T UserSidAt(const std::string& text, SIZE_T at, ULONG* uid) {
  constexpr SIZE_T kPrefix = sizeof kUserSidPrefix - 1;
  if (text.compare(at, kPrefix, kUserSidPrefix) != 0) return 0;
  SIZE_T end = at + kPrefix;
  unsigned long long value = 0;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9' && end - at - kPrefix < 10) {
    value = value * 10 + static_cast<unsigned>(text[end] - '0');
    ++end;
  }
  if (end == at + kPrefix || value > 0xFFFFFFFFull || (end < text.size() && text[end] >= '0' && text[end] <= '9'))
    return 0;
  *uid = static_cast<ULONG>(value);
  return end - at;
}

std::string UserNameOf(ULONG uid) {
  passwd entry{}, *found = nullptr;
  char buffer[4096];
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) return found->pw_name;
  return std::to_string(uid);
}

std::string ImageNameOfPid(ULONG pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%u/exe", pid);
  char target[4096];
  ssize_t n = readlink(path, target, sizeof target - 1);
  if (n <= 0) {
    std::snprintf(path, sizeof path, "/proc/%u/comm", pid);
    FILE* f = std::fopen(path, "r");
    if (!f) return {};
    char name[256] = {};
    if (!std::fgets(name, sizeof name, f)) name[0] = 0;
    std::fclose(f);
    std::string s(name);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  target[n] = 0;
  std::string s(target);
  const std::string deleted = " (deleted)";
  if (s.size() > deleted.size() && s.compare(s.size() - deleted.size(), deleted.size(), deleted) == 0)
    s.resize(s.size() - deleted.size());
  auto slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

ProcessRef MakeLocalProcess(ULONG pid, std::string imageName, ULONG uid, ULONG gid, std::vector<ULONG> groups,
                            ULONG sessionId) {
  return std::make_shared<LocalProcessImpl>(pid, std::move(imageName), uid, gid, std::move(groups), sessionId);
}

ProcessRef LocalProcess() {
  static ProcessRef self = MakeLocalProcess(static_cast<ULONG>(getpid()), ImageNameOfPid(static_cast<ULONG>(getpid())),
                                            getuid(), getgid(), OwnGroups(), 0);
  return self;
}

Process* CurrentProcess() { return tCurrent ? tCurrent.get() : LocalProcess().get(); }
ProcessRef CurrentProcessRef() { return tCurrent ? tCurrent : LocalProcess(); }

struct ProcessScope::TokenScope {
  explicit TokenScope(const platform::se::TokenRef& token) : scope(token) {}
  platform::se::ThreadTokenScope scope;
};

namespace {
ULONG CurrentPidHook() { return tCurrent ? tCurrent->ProcessId() : 0; }
}  // namespace

ProcessScope::ProcessScope(ProcessRef process) : previous_(tCurrent), token_(nullptr) {
  static const bool hooked = (platform::ke::SetProcessIdHook(&CurrentPidHook), true);
  (void)hooked;
  if (process) token_ = new TokenScope(process->Token());
  tCurrent = std::move(process);
}

ProcessScope::~ProcessScope() {
  delete token_;
  tCurrent = std::move(previous_);
}

}  // namespace platform::io
