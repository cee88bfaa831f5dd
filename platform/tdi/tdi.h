// The transport interface stand-in: the TCP and UDP transports, reached by
// their device names "\Device\Tcp" and "\Device\Udp", with address objects,
// connection endpoints, the event handlers a client registers on an address
// object, and the requests (connect, disconnect, send, receive, datagram
// send) that complete through a completion routine.
//
// Rules the transports keep:
//  - every event handler runs on the transport's own thread at
//    DISPATCH_LEVEL;
//  - every request completes exactly once, through its completion routine
//    at DISPATCH_LEVEL: a request answered STATUS_PENDING later, on the
//    transport's thread; any other answer (done, failed or refused) after
//    its completion has run inside the call, so that the caller never
//    completes a request itself; a connect that can start always pends;
//  - a pending receive request is served before data is offered to the
//    receive event; when the handler takes only part of what is offered,
//    nothing more is offered until receive requests drained the rest;
//  - the peer's orderly close is indicated only after every byte before it
//    was taken; a peer's reset is indicated as an abortive disconnect;
//  - a send completes only when all its bytes were handed to the network.
#pragma once

#include "platform/ke/ke.h"

constexpr NTSTATUS STATUS_MORE_PROCESSING_REQUIRED = static_cast<NTSTATUS>(0xC0000016);
constexpr NTSTATUS STATUS_DATA_NOT_ACCEPTED = static_cast<NTSTATUS>(0xC000021B);
constexpr NTSTATUS STATUS_REQUEST_ABORTED = static_cast<NTSTATUS>(0xC0000240);
constexpr NTSTATUS STATUS_CONNECTION_INVALID = static_cast<NTSTATUS>(0xC000023A);
constexpr NTSTATUS STATUS_CONNECTION_ACTIVE = static_cast<NTSTATUS>(0xC000023B);
constexpr NTSTATUS STATUS_ADDRESS_NOT_ASSOCIATED = static_cast<NTSTATUS>(0xC0000239);
constexpr NTSTATUS STATUS_ADDRESS_ALREADY_ASSOCIATED = static_cast<NTSTATUS>(0xC0000238);
constexpr NTSTATUS STATUS_ADDRESS_CLOSED = static_cast<NTSTATUS>(0xC000020B);

// ---- transport addresses -----------------------------------------------------
constexpr USHORT TDI_ADDRESS_TYPE_IP = 2;
constexpr USHORT TDI_ADDRESS_LENGTH_IP = 14;

// One IPv4 address: port and address in network byte order.
struct TDI_ADDRESS_IP {
  USHORT sin_port;
  ULONG in_addr;
  UCHAR sin_zero[8];
};

// A transport address holding one IPv4 address (count 1, length 14, type 2).
struct TA_IP_ADDRESS {
  LONG TAAddressCount;
  struct {
    USHORT AddressLength;
    USHORT AddressType;
    TDI_ADDRESS_IP Address[1];
  } Address[1];
};

// Fills a one-address transport address; port and address in host order.
void TdiInitIpAddress(TA_IP_ADDRESS* out, USHORT port, ULONG address);
// Reads it back in host order; false when it is not a single IPv4 address.
bool TdiReadIpAddress(const void* transportAddress, LONG length, USHORT* port, ULONG* address);

// Request and return information of connect, accept and datagram send.
struct TDI_CONNECTION_INFORMATION {
  LONG UserDataLength;
  PVOID UserData;
  LONG OptionsLength;
  PVOID Options;
  LONG RemoteAddressLength;
  PVOID RemoteAddress;
};

// ---- objects -----------------------------------------------------------------
struct TDI_ADDRESS_OBJECT;     // an open transport address (a local port)
struct TDI_CONNECTION_OBJECT;  // a connection endpoint
using PTDI_ADDRESS_OBJECT = TDI_ADDRESS_OBJECT*;
using PTDI_CONNECTION_OBJECT = TDI_CONNECTION_OBJECT*;

// Completion of a request: status and information (bytes, for data requests).
// Runs on the transport thread at DISPATCH_LEVEL.
using PTDI_COMPLETION = void (*)(PVOID context, NTSTATUS status, ULONG_PTR information);

// A request an event handler hands back to the transport: the accept of the
// connect event, or a receive of the rest of the indicated data.
struct TDI_REQUEST {
  PTDI_CONNECTION_OBJECT Connection;  // accept: the endpoint that takes the connection
  PVOID Buffer;                       // receive: where the bytes go
  ULONG Length;
  TDI_CONNECTION_INFORMATION* ReturnInformation;  // accept: gets the peer's address
  PTDI_COMPLETION Completion;
  PVOID Context;
};

// ---- events --------------------------------------------------------------------
constexpr LONG TDI_EVENT_CONNECT = 0;
constexpr LONG TDI_EVENT_DISCONNECT = 1;
constexpr LONG TDI_EVENT_ERROR = 2;
constexpr LONG TDI_EVENT_RECEIVE = 3;
constexpr LONG TDI_EVENT_RECEIVE_DATAGRAM = 4;
constexpr LONG TDI_EVENT_RECEIVE_EXPEDITED = 5;

constexpr ULONG TDI_DISCONNECT_ABORT = 2;
constexpr ULONG TDI_DISCONNECT_RELEASE = 4;
constexpr ULONG TDI_RECEIVE_NORMAL = 0x20;
constexpr ULONG TDI_RECEIVE_ENTIRE_MESSAGE = 0x80;

// Answers STATUS_MORE_PROCESSING_REQUIRED with the accept in *accept, or
// STATUS_CONNECTION_REFUSED (the peer sees a refused connection).
using PTDI_IND_CONNECT = NTSTATUS (*)(PVOID eventContext, LONG remoteAddressLength, PVOID remoteAddress,
                                      LONG userDataLength, PVOID userData, LONG optionsLength, PVOID options,
                                      PVOID* connectionContext, TDI_REQUEST* accept);
// flags: TDI_DISCONNECT_RELEASE (orderly close) or TDI_DISCONNECT_ABORT.
using PTDI_IND_DISCONNECT = NTSTATUS (*)(PVOID eventContext, PVOID connectionContext, LONG disconnectDataLength,
                                         PVOID disconnectData, LONG disconnectInformationLength,
                                         PVOID disconnectInformation, ULONG disconnectFlags);
using PTDI_IND_ERROR = NTSTATUS (*)(PVOID eventContext, NTSTATUS status);
// Sets *bytesTaken; may answer STATUS_MORE_PROCESSING_REQUIRED with a receive
// request for the rest, or STATUS_DATA_NOT_ACCEPTED.
using PTDI_IND_RECEIVE = NTSTATUS (*)(PVOID eventContext, PVOID connectionContext, ULONG receiveFlags,
                                      ULONG bytesIndicated, ULONG bytesAvailable, ULONG* bytesTaken, PVOID tsdu,
                                      TDI_REQUEST* request);
// One whole datagram with its source address.
using PTDI_IND_RECEIVE_DATAGRAM = NTSTATUS (*)(PVOID eventContext, LONG sourceAddressLength, PVOID sourceAddress,
                                               LONG optionsLength, PVOID options, ULONG receiveDatagramFlags,
                                               ULONG bytesIndicated, ULONG bytesAvailable, ULONG* bytesTaken,
                                               PVOID tsdu, TDI_REQUEST* request);

// ---- operations ------------------------------------------------------------------
// PASSIVE_LEVEL unless said otherwise. A null device name means "\Device\Tcp".

// Opens a local address (port 0: any free port). STATUS_ADDRESS_ALREADY_EXISTS
// when the port is taken, STATUS_OBJECT_NAME_NOT_FOUND for an unknown device.
NTSTATUS TdiOpenAddress(const char* device, const TA_IP_ADDRESS* address, PTDI_ADDRESS_OBJECT* out);
// Clears its handlers; no handler for it runs after the call returns (unless
// called from the transport thread itself).
NTSTATUS TdiCloseAddress(PTDI_ADDRESS_OBJECT address);
// Opens a connection endpoint; the context is handed to every event for it.
NTSTATUS TdiOpenConnection(const char* device, PVOID connectionContext, PTDI_CONNECTION_OBJECT* out);
// Aborts what is in progress; pending requests complete (cancelled) before
// the call returns, and no event for the endpoint follows. Its socket is
// closed at once: after an orderly close of ours has gone out, the kernel
// finishes that close on its own; otherwise the connection is reset.
NTSTATUS TdiCloseConnection(PTDI_CONNECTION_OBJECT connection);
NTSTATUS TdiAssociateAddress(PTDI_CONNECTION_OBJECT connection, PTDI_ADDRESS_OBJECT address);
// STATUS_ADDRESS_NOT_ASSOCIATED when not associated.
NTSTATUS TdiDisassociateAddress(PTDI_CONNECTION_OBJECT connection);
// A null handler clears the event. Any IRQL up to DISPATCH_LEVEL.
NTSTATUS TdiSetEventHandler(PTDI_ADDRESS_OBJECT address, LONG eventType, PVOID handler, PVOID eventContext);

// STATUS_PENDING, also when the connect cannot start (not associated, bad
// address): the failure then arrives through the completion. Only an
// endpoint that is already connecting or connected answers
// STATUS_CONNECTION_ACTIVE at once (its completion has run). The peer's
// address goes to returnInformation.
NTSTATUS TdiConnect(PTDI_CONNECTION_OBJECT connection, const TDI_CONNECTION_INFORMATION* requestInformation,
                    TDI_CONNECTION_INFORMATION* returnInformation, PTDI_COMPLETION completion, PVOID context);
// Cancels a pending connect: true when it was cancelled (its completion will
// not run), false when its completion has run or is running. Any IRQL.
bool TdiCancelConnect(PTDI_CONNECTION_OBJECT connection);
// TDI_DISCONNECT_RELEASE: sends what is queued, then the orderly close; the
// peer's close is awaited at most timeoutMs from the call (0: the default
// below), after which the connection is reset, what is still pending
// completes with STATUS_IO_TIMEOUT and an abortive disconnect is indicated,
// so that no peer keeps the endpoint's socket open.
// TDI_DISCONNECT_ABORT: resets the connection; pending requests complete
// cancelled. Any IRQL up to DISPATCH_LEVEL; pends.
constexpr ULONG kTdiDefaultReleaseTimeoutMs = 10000;
NTSTATUS TdiDisconnect(PTDI_CONNECTION_OBJECT connection, ULONG flags, ULONG timeoutMs, PTDI_COMPLETION completion,
                       PVOID context);
// The data stays the caller's until the completion. Any IRQL. A send with
// nothing queued before it is written at once when the network takes it all
// (STATUS_SUCCESS, its completion run inside the call); else it pends.
NTSTATUS TdiSend(PTDI_CONNECTION_OBJECT connection, const void* data, ULONG length, ULONG flags,
                 PTDI_COMPLETION completion, PVOID context);
NTSTATUS TdiReceive(PTDI_CONNECTION_OBJECT connection, void* buffer, ULONG length, ULONG flags,
                    PTDI_COMPLETION completion, PVOID context);
NTSTATUS TdiSendDatagram(PTDI_ADDRESS_OBJECT address, const void* data, ULONG length,
                         const TDI_CONNECTION_INFORMATION* destination, PTDI_COMPLETION completion, PVOID context);
// The local address (TDI_QUERY_ADDRESS_INFO). Any IRQL.
NTSTATUS TdiQueryAddress(PTDI_ADDRESS_OBJECT address, TA_IP_ADDRESS* out);
NTSTATUS TdiQueryConnectionAddress(PTDI_CONNECTION_OBJECT connection, TA_IP_ADDRESS* out);

// ---- work left to the transport's thread ------------------------------------------
// A callback that a transport makes on its own thread may leave a routine
// for that thread to run at PASSIVE_LEVEL once it has finished serving the
// connection or address of the callback, before it serves another or waits
// (the thread then stands in for a worker thread; the routine must not wait
// for long). False anywhere else (another thread, a completion run inside
// the caller's own request, inside such a routine) and when the thread has
// too much left already: the caller then hands the work to a thread of its
// own.
using PTDI_PASSIVE_ROUTINE = void (*)(PVOID context);
bool TdiQueuePassiveWork(PTDI_PASSIVE_ROUTINE routine, PVOID context);

// Set-information on a connection: entity, class and type as the TCP
// transport knows them, ids 1 no-delay (1 byte), 2 keep-alive (1 byte),
// 6 window size (4 bytes).
constexpr ULONG CO_TL_ENTITY = 0x400;
constexpr ULONG INFO_CLASS_PROTOCOL = 0x200;
constexpr ULONG INFO_TYPE_CONNECTION = 0x300;
constexpr ULONG TCP_SOCKET_NODELAY = 1;
constexpr ULONG TCP_SOCKET_KEEPALIVE = 2;
constexpr ULONG TCP_SOCKET_WINDOW = 6;
NTSTATUS TdiSetInformation(PTDI_CONNECTION_OBJECT connection, ULONG entity, ULONG infoClass, ULONG infoType,
                           ULONG id, const void* value, ULONG length);
