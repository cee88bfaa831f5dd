// The Telnet pipe's send path: user data goes through the data ring with
// 0xFF doubled and the CR rules applied, commands through the command ring;
// both drain to the lower socket in writes of up to a whole ring, commands
// only once the data queued before them has gone.
#include <cstring>

#include "redirector/telnet_pipe.h"
#include "redirector/telnet_scan.h"

using namespace telnet;

namespace {
constexpr UCHAR CR = 13;
constexpr UCHAR LF = 10;

// The flush results that end a flush at once and reach the caller.
bool IsHardError(int r) {
  return r == SOCKERR_FAILED || r == SOCKERR_UNSUPPORTED || r == SOCKERR_NETWORK || r == SOCKERR_BAD_ADDRESS ||
         r == SOCKERR_NOT_OPEN || r == SOCKERR_REFUSED;
}
}  // namespace

// Drains one ring while the lower socket takes whole chunks. Returns 0 when
// the ring is empty or the socket is full, or a hard error.
int TelnetPipe::FlushRing(RingBuffer& ring) {
  while (hold_ == 0 && ring.Count() > 0) {
    ULONG n = ring.Peek(scratch_, kFlushChunk);
    int r = lower_ ? lower_->Send(scratch_, static_cast<USHORT>(n)) : SOCKERR_NO_MEMORY;
    if (r > 0) ring.Read(nullptr, static_cast<ULONG>(r));
    if (r == static_cast<int>(n)) continue;
    if (IsHardError(r)) return r;
    break;
  }
  return 0;
}

int TelnetPipe::Flush() {
  int r = FlushRing(dataRing_);
  if (r < 0) return r;
  if (dataRing_.Count() == 0) {
    r = FlushRing(commandRing_);
    if (r < 0) return r;
  }
  return static_cast<int>(dataRing_.Count() + commandRing_.Count());
}

int TelnetPipe::ReleaseHold() {
  if (hold_ > 0) --hold_;
  if (hold_ == 0) return Flush();
  return 0;
}

int TelnetPipe::QueueCommand(const UCHAR* bytes, USHORT length) {
  if (bytes == nullptr || length == 0 || commandRing_.FreeSpace() < length) return 0;
  commandRing_.Write(bytes, length);
  int r = Flush();
  return r < 0 ? r : length;
}

int TelnetPipe::SendSubnegotiation(ULONG option, const UCHAR* buffer, ULONG length) {
  if (state_ == kTransparent) return 0;
  if (buffer == nullptr) length = 0;
  // IAC inside subnegotiation data is always doubled (RFC 854, RFC 2217).
  ULONG doubled = 0;
  for (ULONG i = 0; i < length; ++i) doubled += buffer[i] == IAC;
  const ULONG frame = 3 + length + doubled + 2;
  if (commandRing_.FreeSpace() < frame) return 0;
  const UCHAR head[3] = {IAC, SB, static_cast<UCHAR>(option)};
  commandRing_.Write(head, 3);
  ULONG start = 0;
  for (ULONG i = 0; i < length; ++i) {
    if (buffer[i] != IAC) continue;
    commandRing_.Write(buffer + start, i + 1 - start);  // through the 0xFF
    commandRing_.Write(&IAC, 1);
    start = i + 1;
  }
  commandRing_.Write(buffer + start, length - start);
  const UCHAR tail[2] = {IAC, SE};
  commandRing_.Write(tail, 2);
  int r = Flush();
  return r < 0 ? r : static_cast<int>(frame);
}

// On the owner's thread, under its lock.
int TelnetPipe::Send(const void* data, USHORT length) {
  int r = Flush();
  if (r < 0) return r;
  if (r > 0) return 0;  // the caller retries on ReadyToSend
  if (state_ == kTransparent) return Pipe::Send(data, length);

  const UCHAR* p = static_cast<const UCHAR*>(data);
  const bool crRule = SendCrRule();
  ULONG accepted = 0;  // bytes of the caller taken
  ULONG start = 0;     // start of the stretch not written yet
  bool full = false;
  ULONG room = dataRing_.FreeSpace();
  // Only the bytes that may need a second byte are looked at; the stretches
  // between them go into the ring whole.
  for (ULONG i = PlainRun(p, length, crRule); i < length && !full;
       i += 1 + PlainRun(p + i + 1, length - i - 1, crRule)) {
    if (i - start >= room) break;  // the stretch already fills the ring
    const UCHAR b = p[i];
    UCHAR second;
    if (b == IAC) {
      second = IAC;
    } else if (b == CR && crRule && (i + 1 == length || p[i + 1] != LF)) {
      second = 0;
    } else {
      continue;
    }
    ULONG stretch = i - start;
    ULONG written = dataRing_.Write(p + start, stretch);
    accepted += written;
    if (written < stretch || dataRing_.FreeSpace() < 2) {
      full = true;
      break;
    }
    const UCHAR pair[2] = {b, second};
    dataRing_.Write(pair, 2);
    ++accepted;
    start = i + 1;
    room = dataRing_.FreeSpace();
  }
  if (!full) accepted += dataRing_.Write(p + start, length - start);
  r = Flush();
  if (r < 0) return r;
  return static_cast<int>(accepted);
}

int TelnetPipe::ReadyToSend() {
  if (dataRing_.Count() > 0 || commandRing_.Count() > 0) {
    int r = Flush();
    if (r != 0) return r < 0 ? r : 0;
  }
  return Pipe::ReadyToSend();
}
