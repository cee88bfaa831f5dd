// Status clients and the reading of their mapped records.
#include "host/tool/status_view.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "control/control_requests.h"
#include "core/status_block.h"
#include "host/tool/control.h"
#include "net/socket.h"
#include "serial/uart_client.h"

namespace tool {
namespace {

// Registers one status client; the block and flag-block addresses.
bool OpenClient(Device* control, ULONG code, HANDLE event, const UCHAR** block, UCHAR** flags) {
  std::vector<UCHAR> request(24, 0), answer(24);
  Put64(request.data(), reinterpret_cast<ULONG64>(event));
  answer = request;
  if (!control->Control(code, request, &answer)) return false;
  if (answer.size() < 24) {
    SetLastError(ERROR_GEN_FAILURE);
    return false;
  }
  *block = reinterpret_cast<const UCHAR*>(static_cast<ULONG_PTR>(Get64(answer.data() + 8)));
  *flags = reinterpret_cast<UCHAR*>(static_cast<ULONG_PTR>(Get64(answer.data() + 16)));
  if (*block == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  return true;
}

// Clears the flags of every port in a flag block; true when one was set.
bool ClearFlags(UCHAR* flags, ULONG recordSize, ULONG flagCount) {
  if (flags == nullptr) return false;
  bool any = false;
  for (ULONG port = 0; port < kStatusPortCount; ++port) {
    UCHAR* record = flags + kStatusHeaderSize + (port + 1) * recordSize;
    for (ULONG f = 0; f < flagCount; ++f) {
      auto* flag = reinterpret_cast<std::atomic<ULONG>*>(record + 4 + 4 * f);
      if (flag->load(std::memory_order_relaxed) != 0 && flag->exchange(0) != 0) any = true;
    }
  }
  return any;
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

std::string Address(ULONG a, USHORT port) {
  char text[32];
  std::snprintf(text, sizeof text, "%lu.%lu.%lu.%lu:%u", static_cast<unsigned long>(a >> 24),
                static_cast<unsigned long>((a >> 16) & 0xFF), static_cast<unsigned long>((a >> 8) & 0xFF),
                static_cast<unsigned long>(a & 0xFF), port);
  return text;
}

}  // namespace

bool StatusView::Open(Device* control, HANDLE event) {
  return OpenClient(control, CTLIOCTL_ACTIVITYOPEN, event, &activity_, &activityFlags_) &&
         OpenClient(control, CTLIOCTL_CONNINFOOPEN, event, &connection_, &connectionFlags_);
}

const UCHAR* StatusView::Record(const UCHAR* block, ULONG recordSize, ULONG number) const {
  if (block == nullptr || number == 0 || number > kStatusPortCount) return nullptr;
  ULONG count = Get32(block + 4);
  ULONG offset = Get32(block + 8 + 4 * (number - 1));
  // Only offsets that point at one of the block's own records are taken.
  if (offset == kStatusHeaderSize || count > kStatusPortCount || offset < kStatusHeaderSize + recordSize ||
      offset > kStatusHeaderSize + count * recordSize || (offset - kStatusHeaderSize) % recordSize != 0)
    return nullptr;
  return block + offset;
}

std::vector<ULONG> StatusView::Ports() const {
  std::vector<ULONG> ports;
  for (ULONG n = 1; n <= kStatusPortCount; ++n)
    if (Record(connection_, kConnectionInfoRecordSize, n)) ports.push_back(n);
  return ports;
}

bool StatusView::Read(ULONG number, PortStatus* out) const {
  const UCHAR* c = Record(connection_, kConnectionInfoRecordSize, number);
  if (c == nullptr) return false;
  *out = PortStatus{};
  out->number = number;
  if (const UCHAR* a = Record(activity_, kPortActivityRecordSize, number)) {
    out->open = Get32(a + activity::kOpen) != 0;
    out->lines = Get32(a + activity::kLineState);
    out->receiving = Get32(a + activity::kRxActive) != 0;
    out->sending = Get32(a + activity::kTxActive) != 0;
  }
  using namespace conninfo;
  out->state = Get32(c + kState);
  out->closeCode = Get32(c + kCode);
  out->comPortControl = Get32(c + kComPortControl) != 0;
  out->closeMessage = GetText(c + kCloseMessage, kCloseMessageSize);
  out->connected = Get32(c + kConnected) != 0;
  out->lastStatus = Get32(c + kStatus);
  USHORT port;
  std::memcpy(&port, c + kRemotePort, 2);
  out->remotePort = port;
  out->remoteAddress = Get32(c + kRemoteAddress);
  out->cipherBits = Get32(c + kCipherBits);
  out->cipherName = GetText(c + kCipherName, kCipherNameSize);
  return true;
}

bool StatusView::TakeChanges() {
  bool a = ClearFlags(activityFlags_, kPortActivityFlagRecordSize, kPortActivityFlagCount);
  bool c = ClearFlags(connectionFlags_, kConnectionInfoFlagRecordSize, kConnectionInfoFlagCount);
  return a || c;
}

std::string ConnectResultText(ULONG status) {
  if (status == 0) return "";
  char text[160];
  SocketErrorText(static_cast<int>(status), status, text, sizeof text);
  return text;
}

std::string FormatStatus(const PortStatus& s) {
  std::string line = ComName(s.number) + ": " + (s.open ? "open" : "closed");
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
  if (s.connected || s.remoteAddress != 0) line += ", remote " + Address(s.remoteAddress, s.remotePort);
  if (s.comPortControl) line += ", COM Port Control";
  if (s.cipherBits != 0)
    line += ", cipher " + (s.cipherName.empty() ? "?" : s.cipherName) + " (" + std::to_string(s.cipherBits) + " bits)";
  if (s.lastStatus != 0) line += ", last connect: " + ConnectResultText(s.lastStatus);
  if (!s.closeMessage.empty()) line += ", closed: " + s.closeMessage;
  return line;
}

}  // namespace tool
