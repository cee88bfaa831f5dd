#include "redirector/listen_registry.h"

ListenRegistry::ListenRegistry() { CreateMutexObject(mutex_); }

ListenRegistry::~ListenRegistry() {
  while (!ports_.IsAlone()) delete static_cast<ListenPort*>(ports_.Next());
  DestroyMutexObject(mutex_);
}

void ListenRegistry::SweepIdle() {
  ListNode* n = ports_.Next();
  while (n != &ports_) {
    ListenPort* p = static_cast<ListenPort*>(n);
    if (p->IsIdle()) {
      delete p;  // unlinks
      n = ports_.Next();
    } else {
      n = n->Next();
    }
  }
}

ListenPort* ListenRegistry::Find(ULONG port) {
  for (ListNode* n = ports_.Next(); n != &ports_; n = n->Next())
    if (static_cast<ListenPort*>(n)->Port() == port) return static_cast<ListenPort*>(n);
  return nullptr;
}

int ListenRegistry::PortCount() {
  LockMutexObject(mutex_);
  int count = 0;
  for (ListNode* n = ports_.Next(); n != &ports_; n = n->Next()) ++count;
  UnlockMutexObject(mutex_);
  return count;
}

int ListenRegistry::Register(StreamSocket* socket, ULONG port) {
  if (socket == nullptr) return 0;
  LockMutexObject(mutex_);
  SweepIdle();

  ListenPort* old = nullptr;
  for (ListNode* n = ports_.Next(); n != &ports_; n = n->Next())
    if (static_cast<ListenPort*>(n)->HasClient(socket)) {
      old = static_cast<ListenPort*>(n);
      break;
    }

  ListenPort::Client* entry = nullptr;
  int result = 0;
  if (old != nullptr) {
    if (old->Port() == port) {
      UnlockMutexObject(mutex_);
      return 0;
    }
    entry = old->UnlinkClient(socket);
    result = socket->SetListener(nullptr);
    if (port == 0) {
      delete entry;
      if (old->IsIdle()) {
        delete old;
      } else if (old->ClientsEmpty() && old->Listener() != nullptr) {
        old->Listener()->Close();
      }
      UnlockMutexObject(mutex_);
      return result;
    }
    if (old->ClientsEmpty() && old->Listener() != nullptr) old->Listener()->Close();
  }
  if (port == 0) {
    UnlockMutexObject(mutex_);
    return 0;
  }

  ListenPort* target = Find(port);
  bool existed = target != nullptr;
  bool wasEmpty = false;
  if (target == nullptr) {
    target = new ListenPort(port, &ports_);
    if (target == nullptr || target->StartListening() != 0) {
      delete target;
      delete entry;
      UnlockMutexObject(mutex_);
      return SOCKERR_NO_MEMORY;
    }
  } else {
    wasEmpty = target->ClientsEmpty();
  }

  if (entry == nullptr) {
    entry = new ListenPort::Client(socket);
    if (entry == nullptr) {
      if (target->IsIdle()) delete target;
      UnlockMutexObject(mutex_);
      return SOCKERR_NO_MEMORY;
    }
  }

  int r = socket->SetListener(target->Listener());
  if (r != 0) {
    delete entry;
    if (target->IsIdle()) delete target;
  } else {
    target->LinkClient(entry);
    if (existed && wasEmpty) target->StartListening();
  }
  UnlockMutexObject(mutex_);
  return r;
}
