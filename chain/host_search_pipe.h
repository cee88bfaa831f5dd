// Host-list failover: one ConnectTo of a list of host names and dotted
// addresses (separated by commas and/or blanks) becomes a search. Every name
// is resolved by an AddressIterator; the addresses are tried one at a time
// through the pipes below, moving on when an attempt cannot start, fails or
// (when so configured) takes too long. One ConnectionOpened goes up: success
// with the first address that connects (through the TLS layer this pipe is
// built on), or failure once nothing is left. Every step is announced.
//
// What failed is named with its address and port: as the search moves on
// from a failure, "Failover: 192.0.2.10:4001: WINSOCK: connection refused;
// trying 192.0.2.11:4001" is announced, and a search that fails gives its
// last failure, so named, as the connection's failure text.
//
// Everything runs on the connection's timer-table thread; the pipe takes no
// lock of its own.
#pragma once

#include "chain/ssl_pipe.h"
#include "core/global_objects.h"
#include "core/timer_table.h"
#include "net/address_iterator.h"

class HostSearchPipe : public SSLpipe, public AddressIteratorClient, public TimerClient {
 public:
  HostSearchPipe(StreamSocketEventSink* owner, SocketFactory* next, TimerTable* timerTable, MutexHolder* lock);
  ~HostSearchPipe() override;

  // ---- StreamSocket --------------------------------------------------------
  int ConnectTo(const char* hostList, USHORT port) override;
  int ConnectAbort() override;
  int Close() override;
  int GetLastError() override;
  // After a search failed: its last failure with the address (or name) that
  // failed; otherwise the layers below have the say.
  const char* GetFailureText() override;
  // While names resolve or the next attempt waits, the search is a
  // connection being made: closing the connection must end it.
  bool IsConnecting() override;

  // ---- StreamSocketEventSink ------------------------------------------------
  int ConnectionOpened(int status, const SocketAddress* address, USHORT port) override;
  int ConnectionClosed(int status) override;

  // ---- AddressIteratorClient: on the table's thread ---------------------------
  void HostLookupFailed(int status, const char* hostName) override;
  void AddressesUpdated() override;

  // ---- TimerClient: on the table's thread -----------------------------------
  ULONG timeoutExpired(TimerSlot* handle, ULONG cookie) override;

  bool Searching() const { return searching_; }
  ULONG FailoverTimeout() const { return failoverTimeout_; }

 private:
  void ResetSearch();
  // started: an attempt of the search went through the TLS layer.
  void ReportFailure(int result, bool started);
  // The next step on a fresh timer, or at once when the table has no free slot.
  void NextStep();
  // The current address as the texts name it: "192.0.2.10:4001", or
  // "serial1.example.net (192.0.2.10:4001)" for a name.
  void AttemptName(char* out, SIZE_T size) const;
  // The current attempt failed with `status`: its failure text, in the words
  // of a layer below that has its own (a proxy's), else the address and the
  // socket result's text.
  void RecordAttemptFailure(int status);

  AddressIterator iterator_;
  bool searching_ = false;
  bool started_ = false;
  ULONG current_ = 0;
  USHORT port_ = 0;
  int lastResult_ = 0;
  int recordedError_ = 0;
  TimerSlot* failoverTimer_ = nullptr;
  ULONG failoverTimeout_ = 0;
  TimerSlot* nextTimer_ = nullptr;
  bool inConnect_ = false;
  bool failedInConnect_ = false;
  // The name of the current address ("" for a dotted entry of the list).
  char currentName_[128] = {};
  // The search's latest failure, named; `failed_` while no address has been
  // taken since it, `reported_` once the search failed with it.
  char failureText_[256] = {};
  bool failed_ = false;
  bool reported_ = false;
};

class HostSearchSocketFactory : public SocketFactory {
 public:
  using SocketFactory::SocketFactory;
  Socket* createServer(SocketEventSink* owner, TimerTable* timerTable, MutexHolder* lock) override;
};

// Next factory: proxySocketFactory.
extern GlobalObject<HostSearchSocketFactory> hostSearchSocketFactory;
