// Shared inbound ports. Several COM ports may name the same TCP port to
// listen on; the system listens on it once and gives each incoming
// connection to the first of those ports that is free. The registry keeps
// one ListenPort per TCP port in use; a ListenPort owns the TCPListener of
// its port and the list of connection sockets that wait for a caller on it.
//
// Lock order: the COM port's mutex, then the registry's mutex, then a listen
// port's spin lock.
#pragma once

#include "core/global_objects.h"
#include "core/list_node.h"
#include "core/sync.h"
#include "net/socket.h"
#include "net/tcp_listener.h"

class ListenPort : public ListNode, public TCPListenerOwner {
 public:
  // Linked at the end of list; makes its listener (null without memory).
  ListenPort(ULONG port, ListNode* list);
  ~ListenPort() override;

  static void* operator new(SIZE_T bytes) noexcept;
  static void operator delete(void* p) noexcept;

  // DISPATCH_LEVEL, from the listener: the first client socket that is
  // neither connected nor connecting, in the order of registration; null
  // refuses the caller.
  StreamSocket* IncomingConnection(TCPListener* listener, const SocketAddress* local,
                                   const SocketAddress* remote) override;

  // TCPListener::Listen on the port; -4 without a listener.
  int StartListening();
  // No clients and no accepted connection still open.
  bool IsIdle();
  bool HasClient(StreamSocket* socket);
  bool ClientsEmpty();

  ULONG Port() const { return port_; }
  TCPListener* Listener() const { return listener_; }

  // A registered socket (from the LSTN heap).
  struct Client : ListNode {
    explicit Client(StreamSocket* s) : socket(s) {}
    static void* operator new(SIZE_T bytes) noexcept;
    static void operator delete(void* p) noexcept;
    StreamSocket* socket;
  };

  // Under the spin lock.
  void LinkClient(Client* client);
  Client* UnlinkClient(StreamSocket* socket);

 private:
  ULONG port_;
  TCPListener* listener_ = nullptr;
  ListNode clients_;
  SpinLock lock_;
};

class ListenRegistry {
 public:
  ListenRegistry();
  ~ListenRegistry();
  ListenRegistry(const ListenRegistry&) = delete;
  ListenRegistry& operator=(const ListenRegistry&) = delete;

  // Makes socket a client of the listen port of port, moving it from the
  // port it was registered on; port 0 removes its registration. 0 or the
  // socket's SetListener result; -4 when memory is short or listening cannot
  // start. PASSIVE_LEVEL, under the calling port's mutex.
  int Register(StreamSocket* socket, ULONG port);

  // For tests and the status of the registry.
  ListenPort* Find(ULONG port);
  int PortCount();

 private:
  void SweepIdle();
  ListNode ports_;
  MutexHolder mutex_ = nullptr;
};

// The driver's registry (a global object of start-up).
extern GlobalObject<ListenRegistry> listenRegistry;
