// Reading the status blocks' records and wording them.
#include "host/tool/status_records.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "core/status_block.h"
#include "net/socket.h"
#include "serial/connection_status.h"
#include "serial/uart_client.h"

namespace tool {
namespace {

ULONG Load32(const UCHAR* p) {
  ULONG v;
  std::memcpy(&v, p, 4);
  return v;
}

std::string Text(const UCHAR* field, size_t size) {
  size_t n = 0;
  while (n < size && field[n]) ++n;
  return std::string(reinterpret_cast<const char*>(field), n);
}

const char* StateName(ULONG state) {
  switch (state) {
    case 0: return "idle";
    case 1: return "starting";
    case 5: return "connecting";
    case 7: return "accepted";
    case 8: return "connected";
    case 10: return "waiting for the session";
    default: return nullptr;
  }
}

// Milliseconds until a retry due at `due` (ms of system time since 1601);
// 0 once it is due or when the time cannot be read.
ULONG MsUntil(const std::string& due) {
  constexpr unsigned long long kUnixEpochMs = 11644473600000ULL;
  if (due.empty() || due.size() > 19 || due.find_first_not_of("0123456789") != std::string::npos) return 0;
  unsigned long long at = std::stoull(due);
  auto now = static_cast<unsigned long long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  now += kUnixEpochMs;
  if (at <= now) return 0;
  unsigned long long left = at - now;
  return left > 0xFFFFFFFFULL ? 0xFFFFFFFFUL : static_cast<ULONG>(left);
}

std::string Address(ULONG a, USHORT port) {
  char text[32];
  std::snprintf(text, sizeof text, "%lu.%lu.%lu.%lu:%u", static_cast<unsigned long>(a >> 24),
                static_cast<unsigned long>((a >> 16) & 0xFF), static_cast<unsigned long>((a >> 8) & 0xFF),
                static_cast<unsigned long>(a & 0xFF), port);
  return text;
}

}  // namespace

StatusRecords::Block StatusRecords::AttachBlock(const UCHAR* data, ULONG recordSize) {
  Block b;
  if (data == nullptr) return b;
  b.data = data;
  b.recordSize = recordSize;
  ULONG count = Load32(data + 4);
  b.count = count <= kStatusPortCount ? count : 0;
  return b;
}

void StatusRecords::Attach(const UCHAR* activity, const UCHAR* connection) {
  activity_ = AttachBlock(activity, kPortActivityRecordSize);
  connection_ = AttachBlock(connection, kConnectionInfoRecordSize);
}

const UCHAR* StatusRecords::Record(const Block& block, ULONG number) {
  if (block.data == nullptr || number == 0 || number > kStatusPortCount) return nullptr;
  ULONG offset = Load32(block.data + 8 + 4 * (number - 1));
  // Records 1 to count, as the block had them when it was attached.
  if (offset < kStatusHeaderSize + block.recordSize || offset > kStatusHeaderSize + block.count * block.recordSize ||
      (offset - kStatusHeaderSize) % block.recordSize != 0)
    return nullptr;
  return block.data + offset;
}

std::vector<ULONG> StatusRecords::Ports() const {
  std::vector<ULONG> ports;
  for (ULONG n = 1; n <= kStatusPortCount; ++n)
    if (Record(connection_, n)) ports.push_back(n);
  return ports;
}

bool StatusRecords::Read(ULONG number, PortStatus* out) const {
  const UCHAR* c = Record(connection_, number);
  if (c == nullptr) return false;
  *out = PortStatus{};
  out->number = number;
  if (const UCHAR* a = Record(activity_, number)) {
    out->open = Load32(a + activity::kOpen) != 0;
    out->lines = Load32(a + activity::kLineState);
    out->receiving = Load32(a + activity::kRxActive) != 0;
    out->sending = Load32(a + activity::kTxActive) != 0;
  }
  using namespace conninfo;
  out->state = Load32(c + kState);
  out->closeCode = Load32(c + kCode);
  out->comPortControl = Load32(c + kComPortControl) != 0;
  out->closeMessage = Text(c + kCloseMessage, kCloseMessageSize);
  out->route = Text(c + kNoteText, kNoteTextSize);
  out->connected = Load32(c + kConnected) != 0;
  out->lastStatus = Load32(c + kStatus);
  USHORT port;
  std::memcpy(&port, c + kRemotePort, 2);
  out->remotePort = port;
  out->remoteAddress = Load32(c + kRemoteAddress);
  out->cipherBits = Load32(c + kCipherBits);
  out->cipherName = Text(c + kCipherName, kCipherNameSize);
  if (Load32(c + kDetailFlag) == CONNECTION_DETAIL_RETRY) {
    out->retryPending = true;
    out->retryInMs = MsUntil(Text(c + kDetailShort, kDetailShortSize));
  }
  return true;
}

std::string ConnectResultText(ULONG status) {
  if (status == 0) return "";
  char text[160];
  SocketErrorText(static_cast<int>(status), status, text, sizeof text);
  return text;
}

std::string FormatStatus(const PortStatus& s) {
  std::string line = "COM" + std::to_string(s.number) + ": " + (s.open ? "open" : "closed");
  if (s.receiving) line += ", receiving";
  if (s.sending) line += ", sending";
  line += ", lines";
  static constexpr struct {
    ULONG bit;
    const char* name;
  } kLines[] = {{LINE_DTR, "DTR"}, {LINE_RTS, "RTS"}, {LINE_CTS, "CTS"}, {LINE_DSR, "DSR"},
                {LINE_CD, "CD"},   {LINE_RING, "RING"}, {LINE_BREAK, "BREAK"}};
  bool any = false;
  for (const auto& l : kLines)
    if (s.lines & l.bit) {
      line += std::string(" ") + l.name;
      any = true;
    }
  if (!any) line += " none";
  line += "; ";
  const char* state = StateName(s.state);
  line += state ? state : "state " + std::to_string(s.state);
  if (s.connected) line += ", remote " + (s.route.empty() ? Address(s.remoteAddress, s.remotePort) : s.route);
  if (s.comPortControl) line += ", COM Port Control";
  if (s.cipherBits != 0)
    line += ", cipher " + (s.cipherName.empty() ? "?" : s.cipherName) + " (" + std::to_string(s.cipherBits) + " bits)";
  // One failure, one text: the close message that came with a failed
  // attempt says why it failed (a proxy's answer, say) better than the
  // bare socket result does. A connection that was up (its remote is
  // known) has its end's reason there instead.
  if (!s.connected) {
    std::string last;
    if (!s.closeMessage.empty() && (s.remoteAddress != 0 || s.lastStatus == 0)) {
      last = "last end: " + s.closeMessage;
    } else if (s.lastStatus != 0) {
      last = "last connect: " + (s.closeMessage.empty() ? ConnectResultText(s.lastStatus) : s.closeMessage);
    }
    if (s.retryPending) {
      line += ", retry in " + std::to_string(s.retryInMs) + " ms" + (last.empty() ? "" : " (" + last + ")");
    } else if (!last.empty()) {
      line += ", " + last;
    }
  }
  return line;
}

}  // namespace tool
