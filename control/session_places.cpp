// The places of sessions, counted by user until each session is gone.
#include "control/session_places.h"

#include <cstring>

#include "control/config_heap.h"

void* SessionPlace::operator new(SIZE_T bytes) noexcept { return ConfigHeapAlloc(bytes); }
void SessionPlace::operator delete(void* p) noexcept { ConfigHeapFree(p); }
void* SessionPlaces::operator new(SIZE_T bytes) noexcept { return ConfigHeapAlloc(bytes); }
void SessionPlaces::operator delete(void* p) noexcept { ConfigHeapFree(p); }

SessionPlaces* SessionPlaces::Create() {
  auto* places = new SessionPlaces;
  if (places == nullptr) return nullptr;
  CreateMutexObject(places->mutex_);
  if (places->mutex_ == nullptr) {
    delete places;
    return nullptr;
  }
  return places;
}

void SessionPlaces::UnlockAndMaybeFree(SessionPlaces* places) {
  const bool gone = places->released_ && places->places_.IsAlone();
  UnlockMutexObject(places->mutex_);
  if (!gone) return;
  DestroyMutexObject(places->mutex_);
  delete places;
}

void SessionPlaces::Release() {
  LockMutexObject(mutex_);
  released_ = true;
  UnlockAndMaybeFree(this);
}

SessionPlace* SessionPlaces::Take(const char* user) {
  auto* place = new SessionPlace;
  if (place == nullptr) return nullptr;
  place->places_ = this;
  SIZE_T n = 0;
  while (n + 1 < SessionPlace::kUserSize && user[n] != '\0') ++n;
  std::memcpy(place->user_, user, n);
  place->user_[n] = '\0';
  LockMutexObject(mutex_);
  place->InsertBefore(&places_);
  UnlockMutexObject(mutex_);
  return place;
}

void SessionPlaces::Give(SessionPlace* place) {
  if (place == nullptr) return;
  SessionPlaces* places = place->places_;
  LockMutexObject(places->mutex_);
  delete place;  // unlinks
  UnlockAndMaybeFree(places);
}

ULONG SessionPlaces::HeldBy(const char* user) {
  LockMutexObject(mutex_);
  ULONG n = 0;
  for (ListNode* p = places_.Next(); p != &places_; p = p->Next())
    if (std::strcmp(static_cast<SessionPlace*>(p)->User(), user) == 0) ++n;
  UnlockMutexObject(mutex_);
  return n;
}

ULONG SessionPlaces::Held() {
  LockMutexObject(mutex_);
  ULONG n = 0;
  for (ListNode* p = places_.Next(); p != &places_; p = p->Next()) ++n;
  UnlockMutexObject(mutex_);
  return n;
}
