#include "core/global_heaps.h"
#include "redirector/listen_registry.h"

void* ListenPort::operator new(SIZE_T bytes) noexcept { return HeapAllocate(listenHeap, bytes); }
void ListenPort::operator delete(void* p) noexcept { HeapFree(listenHeap, p); }
void* ListenPort::Client::operator new(SIZE_T bytes) noexcept { return HeapAllocate(listenHeap, bytes); }
void ListenPort::Client::operator delete(void* p) noexcept { HeapFree(listenHeap, p); }

ListenPort::ListenPort(ULONG port, ListNode* list) : port_(port) {
  if (list != nullptr) InsertBefore(list);
  listener_ = tcpListenerFactory->create(this);
}

ListenPort::~ListenPort() {
  lock_.Lock();
  while (!clients_.IsAlone()) delete static_cast<Client*>(clients_.Next());
  lock_.Unlock();
  if (listener_ != nullptr) {
    listener_->Close();
    delete listener_;
    listener_ = nullptr;
  }
  port_ = 0;
  Unlink();
}

StreamSocket* ListenPort::IncomingConnection(TCPListener*, const SocketAddress*, const SocketAddress*) {
  StreamSocket* chosen = nullptr;
  lock_.Lock();
  for (ListNode* n = clients_.Next(); n != &clients_; n = n->Next()) {
    StreamSocket* s = static_cast<Client*>(n)->socket;
    if (!s->IsConnected() && !s->IsConnecting()) {
      chosen = s;
      break;
    }
  }
  lock_.Unlock();
  return chosen;
}

int ListenPort::StartListening() {
  if (listener_ == nullptr) return SOCKERR_NO_MEMORY;
  return listener_->Listen(static_cast<USHORT>(port_));
}

bool ListenPort::ClientsEmpty() {
  lock_.Lock();
  bool empty = clients_.IsAlone();
  lock_.Unlock();
  return empty;
}

bool ListenPort::IsIdle() { return ClientsEmpty() && (listener_ == nullptr || listener_->AcceptedCount() == 0); }

bool ListenPort::HasClient(StreamSocket* socket) {
  bool found = false;
  lock_.Lock();
  for (ListNode* n = clients_.Next(); n != &clients_; n = n->Next())
    if (static_cast<Client*>(n)->socket == socket) {
      found = true;
      break;
    }
  lock_.Unlock();
  return found;
}

void ListenPort::LinkClient(Client* client) {
  lock_.Lock();
  client->InsertBefore(&clients_);
  lock_.Unlock();
}

ListenPort::Client* ListenPort::UnlinkClient(StreamSocket* socket) {
  Client* found = nullptr;
  lock_.Lock();
  for (ListNode* n = clients_.Next(); n != &clients_; n = n->Next())
    if (static_cast<Client*>(n)->socket == socket) {
      found = static_cast<Client*>(n);
      found->Unlink();
      break;
    }
  lock_.Unlock();
  return found;
}
