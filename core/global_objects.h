// The driver's global objects and the start-up's table of them.
//
// The kit's entry point builds every row of the table, in the table's order,
// before DriverEntry runs; every object with a destructor registers it as it
// is built, and unload (or a failed load) runs the registered destructors in
// the reverse order, so no global object outlives the driver. An object made
// later (the host route table, by the route updater's thread) registers its
// destructor when it is made and so goes first.
//
// A program that does not load the driver (the tests and benchmarks of single
// units) gets every row built before main and destroyed after it; a program
// that loads the driver says so by defining `programLoadsDriver` true.
#pragma once

#include <new>
#include <utility>

// The table: a row's number is its place in the build order. Rows that hold
// constants only (the value tables, the key paths) keep their place for the
// order's sake and build nothing. A new global object gets its row here.
enum class GlobalRow : int {
  portValueTable = 1,            // descriptor table of per-port values (constant)
  heaps,                         // the named heaps "CRIT" to "LSTN" and the resolver's buffer region
  tcpSocketFactory,              // bottom of the outbound factory chain
  proxySocketFactory,            // next: tcpSocketFactory
  hostSearchSocketFactory,       // next: proxySocketFactory
  dceRedirectorFactory,          // next: hostSearchSocketFactory
  tcpListenerFactory,            // inbound listeners
  controlDeviceFactory,          // the control device (a hook of the start-up)
  serialDeviceFactory,           // a serial device (a hook of the start-up)
  autoConfigurationSessionFactory,  // next: proxySocketFactory
  proxyDetectionSessionFactory,     // next: proxySocketFactory
  proxyTestSessionFactory,          // next: proxySocketFactory
  udpSocketFactory,              // datagram sockets for the resolver
  credentialStore,               // the two remembered credential pairs
  dnsResolver,                   // the resolver with its timer table
  tdiSocketPool,                 // idle-pipe pool; its thread starts here
  listenRegistry,                // shared inbound ports: their listeners hold pipes of the
                                 // pool, so the registry is built after it and goes first
  routeUpdater,                  // host-route requests
  debugTrace,                    // registry of trace readers
  globalValueTable,              // descriptor table of global values (constant)
  keyPaths,                      // the global and ports key paths (constant)
  statusTables,                  // the PortActivity and ConnectionInfo status tables
};

// One row's builder, linked into the table at static initialisation (define
// it with COMSTRAND_GLOBAL_ROW so that it is linked before anything is built).
class GlobalObjectRow {
 public:
  GlobalObjectRow(GlobalRow row, void (*build)());
  GlobalObjectRow(const GlobalObjectRow&) = delete;
  GlobalObjectRow& operator=(const GlobalObjectRow&) = delete;

 private:
  friend void BuildGlobalObjects();
  friend void DestroyGlobalObjects();
  GlobalRow row_;
  void (*build_)();
  bool built_ = false;
  GlobalObjectRow* next_ = nullptr;
};
#define COMSTRAND_GLOBAL_ROW __attribute__((init_priority(101)))

// Builds every row not yet built, in the table's order.
void BuildGlobalObjects();
// Runs the registered destructors in reverse order of registration; every
// row may be built again afterwards.
void DestroyGlobalObjects();
// The destructor of an object that lives until the global objects go.
void RegisterGlobalDestructor(void (*destroy)(void* object), void* object);
// How many registered destructors are still to run (0: no global object is alive).
int LiveGlobalObjects();

// A global object's storage: empty until its row builds it, empty again once
// its destructor ran. Used through ->, * and get(); null while empty.
template <class T>
class GlobalObject {
 public:
  constexpr GlobalObject() = default;
  GlobalObject(const GlobalObject&) = delete;
  GlobalObject& operator=(const GlobalObject&) = delete;

  template <class... Args>
  T* Build(Args&&... args) {
    if (object_ == nullptr) {
      object_ = new (storage_) T(std::forward<Args>(args)...);
      RegisterGlobalDestructor(&Destroy, this);
    }
    return object_;
  }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  static void Destroy(void* self) {
    auto* slot = static_cast<GlobalObject*>(self);
    T* object = slot->object_;
    slot->object_ = nullptr;
    object->~T();
  }

  alignas(T) unsigned char storage_[sizeof(T)] = {};
  T* object_ = nullptr;
};
