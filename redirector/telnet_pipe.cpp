// The Telnet pipe: construction, option records, negotiation requests and
// answers, mode changes and connection events.
#include "redirector/telnet_pipe.h"

#include <cstring>

using namespace telnet;

TelnetPipe::TelnetPipe(StreamSocketEventSink* owner, SocketFactory* next, TimerTable* timerTable, MutexHolder* lock)
    : Pipe(owner, next, timerTable, lock), ownHandler_(this) {
  std::memset(options_, 0, sizeof(options_));
  std::memset(subnegotiation_, 0, sizeof(subnegotiation_));
  commandRing_.SetSize(kRingSize, ringArea_);
  dataRing_.SetSize(kRingSize, ringArea_ + kRingSize);
  RegisterOption(&ownHandler_, OPT_BINARY);
  RegisterOption(&ownHandler_, OPT_ECHO);
  RegisterOption(&ownHandler_, OPT_SGA);
  hold_ = 0;
  crMode_ = kCrReceive | kCrSend;
  Reset();
}

TelnetPipe::~TelnetPipe() {
  for (TelnetOption*& record : options_) {
    delete record;
    record = nullptr;
  }
}

// ---- option records -----------------------------------------------------------

TelnetOption* TelnetPipe::RegisterOption(TelnetOptionHandler* handler, ULONG option) {
  if (option > 255 || options_[option] != nullptr) return nullptr;
  TelnetOption* record = new TelnetOption(handler, option);
  options_[option] = record;
  return record;
}

void TelnetPipe::UnregisterOption(TelnetOptionHandler* handler, ULONG option) {
  TelnetOption* record = FindOption(handler, option);
  if (record == nullptr) return;
  options_[option] = nullptr;
  delete record;
}

TelnetOption* TelnetPipe::FindOption(TelnetOptionHandler* handler, ULONG option) {
  if (option > 255) return nullptr;
  TelnetOption* record = options_[option];
  return (record != nullptr && record->handler == handler) ? record : nullptr;
}

// ---- requests -------------------------------------------------------------------

int TelnetPipe::Request(ULONG option, ULONG command) {
  if (state_ == kTransparent || option > 255 || options_[option] == nullptr) return 0;
  TelnetOption* record = options_[option];
  TelnetOptionHalf before = (command == WILL || command == WONT) ? record->us : record->him;
  if (record->RequestChange(command) && SendCommand(command, option) == 0) {
    // The command ring is full: the request did not go out, so it is not
    // pending either.
    ((command == WILL || command == WONT) ? record->us : record->him) = before;
    return 0;
  }
  return 1;
}

int TelnetPipe::RequestWill(ULONG option) { return Request(option, WILL); }
int TelnetPipe::RequestWont(ULONG option) { return Request(option, WONT); }
int TelnetPipe::RequestDo(ULONG option) { return Request(option, DO); }
int TelnetPipe::RequestDont(ULONG option) { return Request(option, DONT); }

int TelnetPipe::SendWill(ULONG option) { return SendCommand(WILL, option); }
int TelnetPipe::SendWont(ULONG option) { return SendCommand(WONT, option); }
int TelnetPipe::SendDo(ULONG option) { return SendCommand(DO, option); }
int TelnetPipe::SendDont(ULONG option) { return SendCommand(DONT, option); }

int TelnetPipe::SendCommand(ULONG command, ULONG option) {
  if (state_ == kTransparent) return 0;
  const UCHAR bytes[3] = {IAC, static_cast<UCHAR>(command), static_cast<UCHAR>(option)};
  return QueueCommand(bytes, 3);
}

int TelnetPipe::SendCommand(ULONG command) {
  if (state_ == kTransparent) return 0;
  const UCHAR bytes[2] = {IAC, static_cast<UCHAR>(command)};
  return QueueCommand(bytes, 2);
}

// ---- negotiation answers ----------------------------------------------------------

void TelnetPipe::OptionChanged(TelnetOptionHalf* half, ULONG command) {
  const ULONG positive = (command == WILL || command == DO) ? 1 : 0;
  if (half->pending) {
    // The answer to our own request.
    half->pending = 0;
    half->state = positive;
    return;
  }
  if (positive == half->desired) {
    ++half->count;
    if (half->count <= 4) {
      half->state = positive;
      ULONG reply = command == WILL ? DO : command == WONT ? DONT : command == DO ? WILL : WONT;
      SendCommand(reply, half->option);
    }
  } else if (positive && half->count <= 4) {
    SendCommand(command == WILL ? DONT : WONT, half->option);
  }
}

void TelnetPipe::AnswerUnregistered(ULONG command, ULONG option) {
  SendCommand((command == DO || command == DONT) ? WONT : DONT, option);
}

// ---- modes ---------------------------------------------------------------------------

void TelnetPipe::EnableTelnet(bool escape) {
  if (state_ == kTransparent) state_ = kData;
  escape_ = escape;
}

void TelnetPipe::Reset() {
  state_ = kData;
  savedState_ = kData;
  subOption_ = 0;
  subLength_ = 0;
  iacInPass_ = false;
  escape_ = true;
  commandRing_.Clear();
  dataRing_.Clear();
  for (TelnetOption* record : options_) {
    if (record != nullptr) record->ResetState();
  }
}

void TelnetPipe::ResetHandlers() {
  for (TelnetOption* record : options_) {
    if (record != nullptr && record->handler != nullptr) record->handler->Reset();
  }
}

void TelnetPipe::ChooseMode(USHORT remotePort) {
  if (remotePort == 23) {
    EnableTelnet(true);
  } else {
    SetTransparent();
  }
}

bool TelnetPipe::ReceiveCrRule() const {
  // In binary mode (RFC 856) a CR is only data.
  const TelnetOption* binary = options_[OPT_BINARY];
  return (crMode_ & kCrReceive) != 0 && !(binary != nullptr && binary->him.state == 1);
}

bool TelnetPipe::SendCrRule() const {
  const TelnetOption* binary = options_[OPT_BINARY];
  return (crMode_ & kCrSend) != 0 && !(binary != nullptr && binary->us.state == 1);
}

// ---- connection events -----------------------------------------------------------------

int TelnetPipe::ConnectTo(const char* host, USHORT port) {
  Reset();
  return Pipe::ConnectTo(host, port);
}

int TelnetPipe::ConnectToSync(const char* host, USHORT port, SocketAddress* out) {
  SocketAddress local;
  if (out == nullptr) out = &local;
  Hold();
  int r = Pipe::ConnectToSync(host, port, out);
  Reset();
  if (r == 0) {
    ChooseMode(out->port);
    ResetHandlers();
  }
  ReleaseHold();
  return r;
}

int TelnetPipe::ConnectionOpened(int status, const SocketAddress* address, USHORT port) {
  Hold();
  if (status == 0) {
    Reset();
    ChooseMode(port);
  }
  int r = Pipe::ConnectionOpened(status, address, port);
  if (status == 0) ResetHandlers();
  ReleaseHold();
  return r;
}

int TelnetPipe::ConnectionClosed(int status) {
  int r = Pipe::ConnectionClosed(status);
  Reset();
  return r;
}

int TelnetPipe::Close() {
  int r = Pipe::Close();
  Reset();
  return r;
}
