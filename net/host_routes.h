// Host routes to the servers the driver connects to: each connection asks
// for a /32 route through the default gateway while it is open, several
// connections to one server share one route by reference count, and the
// requests are worked off one by one by the route updater's thread. Only
// routes this driver installed are ever removed, and all of them go when the
// table is destroyed at unload.
#pragma once

#include <atomic>

#include "core/global_objects.h"
#include "core/list_node.h"
#include "core/sync.h"

// One route; addresses and mask in host byte order.
struct HostRoute : ListNode {
  ULONG destination = 0;
  ULONG mask = 0;
  ULONG gateway = 0;
  ULONG interfaceIndex = 0;
  ULONG metric = 0;
  LONG references = 0;

  static void* operator new(SIZE_T bytes) noexcept;
  static void operator delete(void* p) noexcept;

  // The first reference installs the route; false when that failed (the
  // count then stays 0).
  bool AddRef();
  // The last reference removes the route; never below 0.
  void Release();
  bool Covers(ULONG target) const { return (mask & target) == (mask & destination); }
};

class HostRouteTable {
 public:
  HostRouteTable() = default;
  // Removes every route still installed by this table.
  ~HostRouteTable();
  HostRouteTable(const HostRouteTable&) = delete;
  HostRouteTable& operator=(const HostRouteTable&) = delete;

  // Re-reads the system routes; false when the table had no routes.
  bool Refresh();
  void AddHostRoute(ULONG target);      // host byte order
  void ReleaseHostRoute(ULONG target);  // host byte order

  ULONG OwnRouteCount() const;
  ULONG DefaultRouteCount() const { return defaultCount_; }

 private:
  static void FreeList(ListNode& list);

  ListNode system_;
  ListNode own_;
  HostRoute default_{};
  bool loaded_ = false;
  ULONG defaultCount_ = 0;
};

struct RouteRequest {
  ULONG address = 0;  // host byte order
  bool remove = false;
  RouteRequest* next = nullptr;
};

class RouteUpdater {
 public:
  RouteUpdater();
  // Waits for the thread, then destroys the route table (removing its routes).
  ~RouteUpdater();
  RouteUpdater(const RouteUpdater&) = delete;
  RouteUpdater& operator=(const RouteUpdater&) = delete;

  // Queues a request and starts the thread when it is not running.
  // PASSIVE_LEVEL.
  void QueueUpdate(ULONG address, bool add);
  // Waits until every queued request has been worked off. PASSIVE_LEVEL.
  void Drain();
  // Destroys the route table now (unload); its routes are removed.
  void Shutdown();

  HostRouteTable* Table() { return table_; }

 private:
  static void ThreadStart(PVOID context);
  void ThreadProc();

  MutexHolder mutex_ = nullptr;
  RouteRequest* head_ = nullptr;
  bool running_ = false;  // under the mutex
  PKTHREAD thread_ = nullptr;
  HostRouteTable* table_ = nullptr;
};

extern GlobalObject<RouteUpdater> routeUpdater;
