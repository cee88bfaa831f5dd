// The device socket's messages. Every message is a frame: a u32 length (of
// what follows, at most kMaxFrame) and a body that starts with its u8 kind.
// Numbers are little-endian. Files and mapped blocks travel as described
// below; memory files ride along as SCM_RIGHTS descriptors of a MAP message.
#pragma once

#include <string>
#include <vector>

#include "platform/ke/ntdef.h"

namespace platform::io::wire {

constexpr ULONG kMaxFrame = 16u << 20;
constexpr ULONG kMaxPieces = 64;

enum Kind : UCHAR {
  // client -> host
  kHello = 1,       // u64 reservation base, u64 reservation size
  kOpen = 2,        // u64 tag, u32 access, text path (UTF-16 code units)
  kCancelOpen = 3,  // u64 tag
  kRequest = 4,     // u64 file, u64 tag, u8 major, u32 ioctl, u32 info class, u32 output length, bytes input
  kCancel = 5,      // u64 file, u64 tag (0: all)
  kClose = 6,       // u64 file
  kList = 7,        // u64 tag
  kCreateEvent = 8, // u64 tag, u8 manual reset, u8 initial state
  kCloseEvent = 9,  // u64 handle
  // host -> client
  kOpened = 64,     // u64 tag, u32 status, u64 file[, text: why the host refused the open]
  kCompleted = 65,  // u64 tag, u32 status, u64 information, bytes output
  kMap = 66,        // u64 address, u64 size, u32 n, n x (u64 offset, u64 length, u64 view offset); n descriptors
  kUnmap = 67,      // u64 address, u64 size
  kNames = 68,      // u64 tag, u32 n, n x (text name, text target)
  kEventCreated = 69,    // u64 tag, u32 status, u64 handle
  kEventSignalled = 70,  // u64 handle
};

// Appends fields to a body.
class Writer {
 public:
  explicit Writer(Kind kind) { body_.push_back(kind); }
  Writer& U8(UCHAR v);
  Writer& U32(ULONG v);
  Writer& U64(ULONG64 v);
  Writer& Bytes(const UCHAR* data, SIZE_T n);  // u32 length, then the bytes
  Writer& Text(const std::u16string& s);        // u32 count, then the code units
  // The frame: length and body.
  std::vector<UCHAR> Frame() const;

 private:
  std::vector<UCHAR> body_;
};

// Reads fields from a body; never reads past its end. After a failed read
// every further read fails too, and ok() is false.
class Reader {
 public:
  Reader(const UCHAR* data, SIZE_T size) : data_(data), size_(size) {}
  UCHAR U8();
  ULONG U32();
  ULONG64 U64();
  std::vector<UCHAR> Bytes(ULONG limit = kMaxFrame);
  std::u16string Text(ULONG limit = 32768);
  bool ok() const { return ok_; }
  // True when every byte was read and nothing failed.
  bool Finished() const { return ok_ && pos_ == size_; }

 private:
  bool Take(SIZE_T n, const UCHAR** at);
  const UCHAR* data_;
  SIZE_T size_;
  SIZE_T pos_ = 0;
  bool ok_ = true;
};

// A message from a client, parsed and checked: only what a host may act on.
struct ClientMessage {
  Kind kind = kHello;
  ULONG64 file = 0;
  ULONG64 tag = 0;
  ULONG64 base = 0;  // kHello
  ULONG64 size = 0;  // kHello
  ULONG access = 0;  // kOpen
  bool manualReset = false;   // kCreateEvent
  bool initialState = false;  // kCreateEvent
  ULONG64 handle = 0;         // kCloseEvent
  std::u16string path;
  UCHAR majorFunction = 0;
  ULONG ioControlCode = 0;
  ULONG infoClass = 0;
  ULONG outputLength = 0;
  std::vector<UCHAR> input;
};

// False, with the reason in *why, for a body that is not exactly one valid
// client message: an unknown kind, a short or long body, a request of a major
// function clients may not send, lengths beyond the frame limit, a greeting
// whose range is not page-aligned or is too large.
bool ParseClientMessage(const UCHAR* body, SIZE_T size, ClientMessage* out, std::string* why);

}  // namespace platform::io::wire
