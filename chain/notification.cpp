// Posting of progress records.
#include "chain/notification.h"

#include <cstring>

void PostNotification(NotificationSink* sink, LONG code, LONG value, const char* text) {
  if (sink == nullptr) return;
  Notification n;
  n.code = code;
  n.value = value;
  SIZE_T length = text != nullptr ? std::strlen(text) : 0;
  if (length > sizeof n.text - 1) length = sizeof n.text - 1;
  if (length > 0) std::memcpy(n.text, text, length);
  std::memset(n.text + length, 0, sizeof n.text - length);
  sink->notify(&n);
}
