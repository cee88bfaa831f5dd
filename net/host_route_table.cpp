// The host route table: the system routes of the last snapshot, the routes
// this driver owns, and the default route they go through.
#include "net/host_routes.h"
#include "net/ip_tables.h"
#include "platform/ke/pool.h"

namespace {
constexpr ULONG kTagDdk = 0x206B6444;  // "Ddk "
// Host-order value of a network-order address as the tables hold it.
ULONG HostOrder(ULONG network) {
  const UCHAR* b = reinterpret_cast<const UCHAR*>(&network);
  return (ULONG{b[0]} << 24) | (ULONG{b[1]} << 16) | (ULONG{b[2]} << 8) | b[3];
}
ULONG NetworkOrder(ULONG host) {
  ULONG out;
  UCHAR* b = reinterpret_cast<UCHAR*>(&out);
  b[0] = UCHAR(host >> 24);
  b[1] = UCHAR(host >> 16);
  b[2] = UCHAR(host >> 8);
  b[3] = UCHAR(host);
  return out;
}
}  // namespace

void* HostRoute::operator new(SIZE_T bytes) noexcept { return ExAllocatePoolWithTag(NonPagedPool, bytes, kTagDdk); }
void HostRoute::operator delete(void* p) noexcept {
  if (p != nullptr) ExFreePoolWithTag(p, kTagDdk);
}

bool HostRoute::AddRef() {
  if (references == 0) {
    IPRouteTable routes;
    if (routes.GetCount() == 0 ||
        !routes.AddRoute(NetworkOrder(destination), NetworkOrder(mask), NetworkOrder(gateway), metric, interfaceIndex))
      return false;
  }
  ++references;
  return true;
}

void HostRoute::Release() {
  if (references <= 0) return;
  if (--references > 0) return;
  IPRouteTable routes;
  routes.DeleteRoute(NetworkOrder(destination), NetworkOrder(mask), NetworkOrder(gateway), interfaceIndex);
}

HostRouteTable::~HostRouteTable() {
  // Unload: every route still installed here goes.
  for (ListNode* p = own_.Next(); p != &own_; p = p->Next()) {
    auto* route = static_cast<HostRoute*>(p);
    if (route->references > 0) {
      route->references = 1;
      route->Release();
    }
  }
  FreeList(own_);
  FreeList(system_);
}

void HostRouteTable::FreeList(ListNode& list) {
  while (!list.IsAlone()) delete static_cast<HostRoute*>(list.Next());
}

ULONG HostRouteTable::OwnRouteCount() const {
  ULONG n = 0;
  for (ListNode* p = own_.Next(); p != &own_; p = p->Next()) ++n;
  return n;
}

bool HostRouteTable::Refresh() {
  FreeList(system_);
  loaded_ = false;
  defaultCount_ = 0;
  IPRouteTable routes;
  for (ULONG i = 0; i < routes.GetCount(); ++i) {
    ULONG destination = HostOrder(routes.GetDestination(i));
    ULONG mask = HostOrder(routes.GetMask(i));
    if (destination != 0 && (destination & 0xFF) == 0xFF) continue;
    if (destination == 0xE0000000u) continue;
    auto* node = new HostRoute();
    if (node == nullptr) continue;
    node->destination = destination;
    node->mask = mask;
    node->gateway = HostOrder(routes.GetGateway(i));
    node->interfaceIndex = routes.GetInterfaceIndex(i);
    node->metric = routes.GetMetric(i);
    node->InsertAfter(&system_);
    if (destination == 0 && (defaultCount_ == 0 || node->metric < default_.metric)) {
      default_.destination = 0;
      default_.mask = mask;
      default_.gateway = node->gateway;
      default_.interfaceIndex = node->interfaceIndex;
      default_.metric = node->metric;
      ++defaultCount_;
    }
  }
  loaded_ = routes.GetCount() > 0;
  // Own routes show up in the snapshot: take them off the system list; an
  // own route that is no longer there was removed by someone else.
  ListNode* p = own_.Next();
  while (p != &own_) {
    ListNode* next = p->Next();
    auto* own = static_cast<HostRoute*>(p);
    HostRoute* match = nullptr;
    for (ListNode* q = system_.Next(); q != &system_; q = q->Next()) {
      auto* s = static_cast<HostRoute*>(q);
      if ((s->destination & s->mask) == (own->destination & own->mask)) {
        match = s;
        break;
      }
    }
    if (match != nullptr) {
      delete match;
    } else {
      delete own;
    }
    p = next;
  }
  return loaded_;
}

void HostRouteTable::AddHostRoute(ULONG target) {
  if (!Refresh()) return;
  for (ListNode* p = own_.Next(); p != &own_; p = p->Next()) {
    auto* own = static_cast<HostRoute*>(p);
    if (own->Covers(target)) {
      own->AddRef();
      return;
    }
  }
  for (ListNode* p = system_.Next(); p != &system_; p = p->Next()) {
    auto* s = static_cast<HostRoute*>(p);
    if (s->destination != 0 && s->Covers(target)) return;  // reachable without one
  }
  if (defaultCount_ == 0) return;
  auto* route = new HostRoute();
  if (route == nullptr) return;
  route->destination = target;
  route->mask = 0xFFFFFFFFu;
  route->gateway = default_.gateway;
  route->interfaceIndex = default_.interfaceIndex;
  route->metric = default_.metric;
  if (!route->AddRef()) {
    delete route;
    return;
  }
  route->InsertAfter(&own_);
}

void HostRouteTable::ReleaseHostRoute(ULONG target) {
  if (!Refresh()) return;
  for (ListNode* p = own_.Next(); p != &own_; p = p->Next()) {
    auto* own = static_cast<HostRoute*>(p);
    if (!own->Covers(target)) continue;
    own->Release();
    if (own->references <= 0) delete own;
    return;
  }
}
