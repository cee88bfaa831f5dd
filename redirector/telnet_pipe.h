// The Telnet filter pipe at the top of a connection's pipe stack. In Telnet
// mode it removes and answers protocol bytes in the received data, doubles
// 0xFF bytes and applies the CR rules to sent data, and queues commands behind
// the data already waiting. Options are handled by TelnetOptionHandlers
// registered per option number; the pipe keeps their negotiation state and
// handles TRANSMIT-BINARY, ECHO and SUPPRESS-GO-AHEAD itself. In transparent
// mode every call passes straight through.
//
// The pipe has no lock of its own: it is driven on the thread that runs its
// owner's timer table, under the owner's lock, which it shares with the
// sockets below it.
#pragma once

#include "core/ring_buffer.h"
#include "net/pipe.h"
#include "redirector/telnet_option.h"

class TelnetPipe : public Pipe {
 public:
  // Parser states.
  static constexpr ULONG kTransparent = 0;
  static constexpr ULONG kData = 1;
  static constexpr ULONG kAfterIac = 2;
  static constexpr ULONG kAfterSb = 3;
  static constexpr ULONG kAfterDo = 4;
  static constexpr ULONG kAfterDont = 5;
  static constexpr ULONG kAfterWill = 6;
  static constexpr ULONG kAfterWont = 7;
  static constexpr ULONG kAfterCr = 8;
  static constexpr ULONG kSubnegotiation = 10;

  // CR mode bits.
  static constexpr ULONG kCrReceive = 1;  // a NUL after a received CR is removed
  static constexpr ULONG kCrSend = 2;     // a CR not followed by LF is sent as CR NUL

  static constexpr ULONG kSubnegotiationSize = 4096;
  static constexpr ULONG kRingSize = 8192;
  // A ring drains in one write: a port's 4 KB goes to the socket as one
  // send, not four.
  static constexpr ULONG kFlushChunk = kRingSize;
  static constexpr ULONG kReceivePass = 4096;
  // Room kept in front of and behind the subnegotiation data handed to a
  // handler, so that a reply built in place always fits its frame.
  static constexpr ULONG kFrameHead = 3;
  static constexpr ULONG kFrameTail = 2;

  TelnetPipe(StreamSocketEventSink* owner, SocketFactory* next, TimerTable* timerTable, MutexHolder* lock);
  ~TelnetPipe() override;

  // ---- StreamSocket ---------------------------------------------------------
  int Close() override;
  int Send(const void* data, USHORT length) override;
  int Receive(void* buffer, USHORT length) override;
  int Receive2(void* descriptor, USHORT count) override;
  int ConnectTo(const char* host, USHORT port) override;
  int ConnectToSync(const char* host, USHORT port, SocketAddress* out) override;

  // ---- events from the lower socket, on the owner's thread -------------------
  int ReadyToSend() override;
  int ConnectionClosed(int status) override;
  int ConnectionOpened(int status, const SocketAddress* address, USHORT port) override;

  // ---- options --------------------------------------------------------------
  // The new record, or null when the option has one already or the heap has
  // no memory.
  TelnetOption* RegisterOption(TelnetOptionHandler* handler, ULONG option);
  void UnregisterOption(TelnetOptionHandler* handler, ULONG option);
  TelnetOption* FindOption(TelnetOptionHandler* handler, ULONG option);

  // 0 when the pipe is transparent, the option has no record, or the command
  // did not fit the command ring (the request is then undone); else 1. A
  // command is sent only when the request changes something.
  int RequestWill(ULONG option);
  int RequestWont(ULONG option);
  int RequestDo(ULONG option);
  int RequestDont(ULONG option);

  // IAC cmd option, or IAC command alone. 0 when transparent, else the result
  // of QueueCommand.
  int SendWill(ULONG option);
  int SendWont(ULONG option);
  int SendDo(ULONG option);
  int SendDont(ULONG option);
  int SendCommand(ULONG command, ULONG option);
  int SendCommand(ULONG command);

  // IAC SB option <data> IAC SE, as one command; 0xFF data bytes are doubled.
  // The caller's buffer is not written. Returns the frame's length on the
  // wire, 0 when transparent or when it did not fit the command ring, or a
  // negative socket result from the flush.
  int SendSubnegotiation(ULONG option, const UCHAR* buffer, ULONG length);

  // Whole or not at all: length, 0 when it did not fit (or nothing was
  // given), or a negative socket result from the flush.
  int QueueCommand(const UCHAR* bytes, USHORT length);
  // Bytes left in both rings, or a negative socket result.
  int Flush();
  // Raises / lowers the hold count; nothing reaches the lower socket while it
  // is above 0, and the rings are flushed when it drops back to 0.
  void Hold() { ++hold_; }
  int ReleaseHold();

  // Leaves transparent mode (a parse in progress is not disturbed). The
  // escape flag is kept as the owner gives it, but 0xFF bytes inside
  // subnegotiation data are doubled and undoubled whatever it says, as every
  // standard peer expects.
  void EnableTelnet(bool escape);
  void SetTransparent() { state_ = kTransparent; }
  void SetCRMode(ULONG flags) { crMode_ = flags; }
  void Reset();

  // The pipe's own handling of options 0, 1 and 3; also the first step of
  // other handlers that keep the standard negotiation.
  void OptionChanged(TelnetOptionHalf* half, ULONG command);

  bool IsTransparent() const { return state_ == kTransparent; }
  ULONG State() const { return state_; }
  ULONG CRMode() const { return crMode_; }
  bool EscapeFlag() const { return escape_; }
  ULONG HoldCount() const { return hold_; }
  ULONG DataQueued() const { return dataRing_.Count(); }
  ULONG CommandsQueued() const { return commandRing_.Count(); }

 protected:
  // Parses count received bytes in place: leaves *dataLength data bytes at
  // the start of buffer and reports the raw bytes *consumed.
  void ParseReceived(UCHAR* buffer, ULONG count, ULONG* dataLength, ULONG* consumed);
  // Every registered handler's Reset.
  void ResetHandlers();
  // Telnet mode when the remote port is 23, transparent otherwise.
  void ChooseMode(USHORT remotePort);

 private:
  // The pipe's own handler for options 0, 1 and 3.
  class OwnHandler : public TelnetOptionHandler {
   public:
    explicit OwnHandler(TelnetPipe* pipe) : pipe_(pipe) {}
    void OptionChanged(TelnetOptionHalf* half, ULONG command) override { pipe_->OptionChanged(half, command); }
    void Subnegotiation(ULONG, UCHAR*, ULONG) override {}
    void Reset() override {}

   private:
    TelnetPipe* pipe_;
  };

  int Request(ULONG option, ULONG command);
  int FlushRing(RingBuffer& ring);
  bool ReceiveCrRule() const;
  bool SendCrRule() const;
  void EndSubnegotiation();
  void AnswerUnregistered(ULONG command, ULONG option);

  OwnHandler ownHandler_;
  ULONG state_ = kData;
  ULONG savedState_ = kData;
  ULONG hold_ = 0;
  UCHAR subnegotiation_[kFrameHead + kSubnegotiationSize + kFrameTail];
  ULONG subOption_ = 0;
  ULONG subLength_ = 0;
  bool escape_ = true;
  // Set when the IAC that began the current command lies in the buffer of
  // the pass being parsed (not consumed by an earlier pass).
  bool iacInPass_ = false;
  UCHAR ringArea_[2 * kRingSize];
  RingBuffer commandRing_;
  RingBuffer dataRing_;
  UCHAR scratch_[kFlushChunk];
  UCHAR discard_[kReceivePass];
  TelnetOption* options_[256];
  ULONG crMode_ = kCrReceive | kCrSend;
};
