// Event objects of user-mode callers and the thread per caller that tells the
// caller when a driver has signalled one of them.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/io/internal.h"
#include "platform/ke/event_object.h"

namespace platform::io {
namespace {

struct Entry {
  PKEVENT event;
  bool manualReset;
  std::function<void(HANDLE)> signalled;
};

// The events of one caller and the thread that waits on them.
class Pump {
 public:
  Pump() {
    KeInitializeEvent(&changed_, SynchronizationEvent, FALSE);
    thread_ = std::thread([this] { Run(); });
  }
  ~Pump() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stop_ = true;
    }
    KeSetEvent(&changed_, 0, FALSE);
    thread_.join();
  }
  std::mutex lock_;  // guards entries_ and stop_
  std::map<HANDLE, Entry> entries_;
  KEVENT changed_;

 private:
  void Run() {
    for (;;) {
      std::vector<std::pair<HANDLE, Entry>> snapshot;
      {
        std::lock_guard<std::mutex> hold(lock_);
        if (stop_) return;
        for (auto& [h, e] : entries_) {
          ObReferenceObject(e.event);
          snapshot.emplace_back(h, e);
        }
      }
      std::vector<PVOID> objects{&changed_};
      for (auto& [h, e] : snapshot) objects.push_back(e.event);
      KWAIT_BLOCK_ARRAY_ENTRY blocks[MAXIMUM_WAIT_OBJECTS];
      NTSTATUS s = KeWaitForMultipleObjects(static_cast<ULONG>(objects.size()), objects.data(), WaitAny, Executive,
                                            KernelMode, FALSE, nullptr, blocks);
      const LONG index = s - STATUS_WAIT_0;
      if (index >= 1 && index < static_cast<LONG>(objects.size())) {
        auto& [h, e] = snapshot[static_cast<SIZE_T>(index - 1)];
        if (e.manualReset) KeResetEvent(e.event);
        std::function<void(HANDLE)> tell;
        {
          std::lock_guard<std::mutex> hold(lock_);
          if (entries_.count(h)) tell = e.signalled;
        }
        if (tell) tell(h);
      }
      for (auto& [h, e] : snapshot) ObDereferenceObject(e.event);
    }
  }
  bool stop_ = false;
  std::thread thread_;
};

// Kept for the whole run (callers may go away during static destruction).
std::mutex& gLock = *new std::mutex;  // guards gPumps
std::map<Process*, std::unique_ptr<Pump>>& gPumps = *new std::map<Process*, std::unique_ptr<Pump>>;
std::atomic<long> gEvents{0};
// Events of each user's callers (the host's own process counts for none),
// and of all of them; guarded by gLock.
std::map<ULONG, long>& gEventsOfUser = *new std::map<ULONG, long>;
long gEventsOfUsers = 0;

bool Counted(const Process* caller) { return caller != LocalProcess().get(); }

// Under gLock: one event given back for the caller's user.
void Uncount(const Process* caller) {
  if (!Counted(caller)) return;
  --gEventsOfUsers;
  auto it = gEventsOfUser.find(caller->UserId());
  if (it != gEventsOfUser.end() && --it->second <= 0) gEventsOfUser.erase(it);
}

// The I/O manager's check of user handles: a caller other than this process
// may name only its own events.
bool OwnsHandle(HANDLE handle) {
  Process* p = CurrentProcess();
  if (p == LocalProcess().get()) return true;
  std::lock_guard<std::mutex> hold(gLock);
  auto it = gPumps.find(p);
  if (it == gPumps.end()) return false;
  std::lock_guard<std::mutex> hold2(it->second->lock_);
  return it->second->entries_.count(handle) != 0;
}

}  // namespace

void InstallUserHandleCheck() { platform::ob::SetUserHandleCheck(&OwnsHandle); }

NTSTATUS CreateUserEvent(ProcessRef caller, bool manualReset, bool initialState, std::function<void(HANDLE)> signalled,
                         HANDLE* handle) {
  InstallUserHandleCheck();
  std::lock_guard<std::mutex> hold(gLock);
  auto& pump = gPumps[caller.get()];
  if (!pump) pump = std::make_unique<Pump>();
  std::lock_guard<std::mutex> hold2(pump->lock_);
  if (pump->entries_.size() >= MAXIMUM_WAIT_OBJECTS - 1) return STATUS_INSUFFICIENT_RESOURCES;
  const bool counted = Counted(caller.get());
  if (counted) {
    const long allowed = caller->IsAdministrator() ? kUserEventsInAll : kUserEventsInAll - kUserEventsKeptForAdministrators;
    if (gEventsOfUser[caller->UserId()] >= kUserEventsPerUser || gEventsOfUsers >= allowed) {
      if (gEventsOfUser[caller->UserId()] == 0) gEventsOfUser.erase(caller->UserId());
      return STATUS_QUOTA_EXCEEDED;
    }
  }
  NTSTATUS status =
      ZwCreateEvent(handle, EVENT_MODIFY_STATE, nullptr, manualReset ? NotificationEvent : SynchronizationEvent,
                    initialState ? TRUE : FALSE);
  if (!NT_SUCCESS(status)) return status;
  PVOID body = nullptr;
  status = ObReferenceObjectByHandle(*handle, EVENT_MODIFY_STATE, *ExEventObjectType, KernelMode, &body, nullptr);
  if (!NT_SUCCESS(status)) {
    ZwClose(*handle);
    return status;
  }
  ObDereferenceObject(body);  // the handle keeps it while the entry exists
  pump->entries_[*handle] = Entry{static_cast<PKEVENT>(body), manualReset, std::move(signalled)};
  gEvents.fetch_add(1);
  if (counted) {
    ++gEventsOfUser[caller->UserId()];
    ++gEventsOfUsers;
  }
  KeSetEvent(&pump->changed_, 0, FALSE);
  return STATUS_SUCCESS;
}

NTSTATUS CloseUserEvent(Process* caller, HANDLE handle) {
  {
    std::lock_guard<std::mutex> hold(gLock);
    auto it = gPumps.find(caller);
    if (it == gPumps.end()) return STATUS_INVALID_HANDLE;
    std::lock_guard<std::mutex> hold2(it->second->lock_);
    if (!it->second->entries_.erase(handle)) return STATUS_INVALID_HANDLE;
    KeSetEvent(&it->second->changed_, 0, FALSE);
    Uncount(caller);
  }
  gEvents.fetch_sub(1);
  return ZwClose(handle);
}

void CloseUserEvents(Process* caller) {
  std::unique_ptr<Pump> pump;
  {
    std::lock_guard<std::mutex> hold(gLock);
    auto it = gPumps.find(caller);
    if (it == gPumps.end()) return;
    pump = std::move(it->second);
    gPumps.erase(it);
  }
  std::map<HANDLE, Entry> entries;
  {
    std::lock_guard<std::mutex> hold(pump->lock_);
    entries.swap(pump->entries_);
  }
  {
    std::lock_guard<std::mutex> hold(gLock);
    for (SIZE_T i = 0; i < entries.size(); ++i) Uncount(caller);
  }
  pump.reset();  // stops its thread
  for (auto& [h, e] : entries) {
    gEvents.fetch_sub(1);
    ZwClose(h);
  }
}

SIZE_T UserEventCount() { return static_cast<SIZE_T>(gEvents.load()); }

}  // namespace platform::io
