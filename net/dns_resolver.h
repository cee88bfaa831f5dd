// The driver's DNS resolver: answers dotted addresses and hosts-file names
// locally, sends every other lookup over UDP to port 53 of the configured
// name servers, resends to the next server every 5 s, walks the search
// suffixes on a negative answer and gives up after 15 s. Identical pending
// lookups share one query. Answers arrive through DNSListener on the
// resolver's own thread.
#pragma once

#include <atomic>

#include "core/global_objects.h"
#include "core/named_heap.h"
#include "core/timer_table.h"
#include "net/dns_query.h"
#include "net/hosts_file.h"
#include "net/socket.h"
#include "net/system_hosts_file.h"

class DNSResolver : public TimerClient, public SocketEventSink {
 public:
  static constexpr ULONG kMaxServers = 16;
  static constexpr ULONG kMaxSuffixes = 16;
  static constexpr USHORT kDnsPort = 53;
  static constexpr ULONG kHeartbeatMs = 500;
  static constexpr ULONG kResendMs = 4999;   // resend when more than this has passed
  static constexpr ULONG kExpireMs = 14999;  // give up when more than this has passed
  static constexpr ULONG kServerReloadMs = 30000;
  static constexpr ULONG kSuffixReloadMs = 600000;
  static constexpr ULONG kNoServerRetryMs = 5000;

  DNSResolver();
  ~DNSResolver() override;

  // The use count after the call; 0 when the resolver could not start (no
  // socket). PASSIVE_LEVEL.
  int Start(SocketFactory* factory);
  // The use count after the call; the last Stop ends the resolver's thread
  // and waits for it. PASSIVE_LEVEL.
  int Stop();

  // 1 accepted (the answer comes through listener), -4 no memory, -3 no name
  // server, or the transport's failing status; for any result but 1 the
  // listener is never called for this request. PASSIVE_LEVEL.
  int Query(const char* name, USHORT type, DNSListener* listener, void* cookie);
  // Forgets every registration of listener. When it returns, the listener is
  // not being called and will not be called again (unless it is called from
  // inside the listener's own callback, which then simply finishes).
  void CancelListener(DNSListener* listener);

  // Dotted IPv4 addresses: exactly four parts of at most 255.
  static bool ParseDottedAddress(const char* text, ULONG* out);

  HostsFile& Hosts() { return hosts_; }
  TimerTable& Table() { return table_; }

  // Configuration (resolver configuration file of this folder).
  void LoadNameServers();
  void LoadSearchList();
  bool LoadForcedNameServers();
  // The loaded lists, for tests and diagnostics.
  ULONG ServerCount();
  ULONG ServerAt(ULONG i);
  ULONG SuffixCount();
  const char* SuffixAt(ULONG i);

  ULONG timeoutExpired(TimerSlot* handle, ULONG cookie) override;

  // SocketEventSink: the UDP socket's events, on the resolver thread.
  int ReadyToSend() override { return 0; }
  int ReadyToReceive() override;
  int announceDebug(const char* text) override { return 0; }

  ULONG PendingCount();

 private:
  void Lock() { LockMutexObject(mutex_); }
  void Unlock() { UnlockMutexObject(mutex_); }

  // Everything below runs under the resolver mutex.
  DNSQuery* AddLocalAnswer(const char* name, USHORT type, HostRecord* answer, DNSListener* listener, void* cookie);
  DNSQuery* FindPending(const char* name, USHORT type);
  void QueryName(const DNSQuery* query, char* out);
  DNSMessage* BuildQueryMessage(DNSQuery* query);
  int SendQuery(DNSBuffer* buffer, DNSQuery* query);
  // Builds, serialises and sends the query's next datagram: 1 sent, -4 no
  // memory, else the send's failure.
  int Transmit(DNSQuery* query);
  void Enlist(DNSQuery* query);
  int TryNextSuffix(DNSQuery* query);
  void Heartbeat();
  void DeliverLocalAnswers();
  void HandleReply(DNSMessage& message, ULONG source);
  // Notifies and deletes a query that is off the pending list; the mutex is
  // released during each listener call.
  void EndQuery(DNSQuery* query, int status, DNSMessage* message, HostRecord* host);
  void ArmHeartbeat();
  bool AppendServer(ULONG* list, ULONG& count, ULONG address);
  void ParseNameServerText(const char* text, ULONG* list, ULONG& count);
  void ParseNameServerValues(void* key, ULONG* list, ULONG& count);
  void LoadInterfaceServers(ULONG* list, ULONG& count);

  static void ThreadProc(PVOID context);

  MutexHolder mutex_ = nullptr;
  TimerTable table_;
  ListNode pending_;  // newest first
  ULONG servers_[kMaxServers] = {};
  ULONG serverCount_ = 0;
  TimerSlot* reloadTimer_ = nullptr;
  ULONG lastServerLoad_ = 0;
  SystemHostsFile systemHosts_;
  HostsFile hosts_;
  TimerSlot* localAnswerTimer_ = nullptr;
  char* suffixes_[kMaxSuffixes] = {};
  ULONG suffixCount_ = 0;
  ULONG lastSuffixLoad_ = 0;
  alignas(8) UCHAR suffixBytes_[4080];
  HeapRegion suffixPool_;
  alignas(8) UCHAR receiveBuffer_[2048];
  DatagramSocket* socket_ = nullptr;
  TimerSlot* heartbeatTimer_ = nullptr;
  PKTHREAD thread_ = nullptr;
  std::atomic<bool> running_{false};
  int useCount_ = 0;

  // The listener being called (with the mutex released) and its thread:
  // CancelListener waits for that call to end.
  DNSQuery* notifying_ = nullptr;
  DNSListener* calling_ = nullptr;
  PKTHREAD callingThread_ = nullptr;
  KEVENT callDone_;
};

extern GlobalObject<DNSResolver> dnsResolver;
