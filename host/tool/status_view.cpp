// Status clients: registration and their flags.
#include "host/tool/status_view.h"

#include <atomic>

#include "control/control_requests.h"
#include "core/status_block.h"
#include "host/tool/control.h"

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

}  // namespace

bool StatusView::Open(Device* control, HANDLE event) {
  const UCHAR* activity = nullptr;
  const UCHAR* connection = nullptr;
  if (!OpenClient(control, CTLIOCTL_ACTIVITYOPEN, event, &activity, &activityFlags_) ||
      !OpenClient(control, CTLIOCTL_CONNINFOOPEN, event, &connection, &connectionFlags_))
    return false;
  records_.Attach(activity, connection);
  return true;
}

bool StatusView::TakeChanges() {
  bool a = ClearFlags(activityFlags_, kPortActivityFlagRecordSize, kPortActivityFlagCount);
  bool c = ClearFlags(connectionFlags_, kConnectionInfoFlagRecordSize, kConnectionInfoFlagCount);
  return a || c;
}

ULONG StatusView::TakeConnectionEvents(ULONG number) {
  if (connectionFlags_ == nullptr || number == 0 || number > kStatusPortCount) return 0;
  UCHAR* record = connectionFlags_ + kStatusHeaderSize + number * kConnectionInfoFlagRecordSize;
  ULONG codes = 0;
  for (ULONG f = 0; f < kConnectionInfoFlagCount; ++f) {
    auto* flag = reinterpret_cast<std::atomic<ULONG>*>(record + 4 + 4 * f);
    if (flag->load(std::memory_order_relaxed) != 0 && flag->exchange(0) != 0) codes |= 1u << f;
  }
  return codes;
}

}  // namespace tool
