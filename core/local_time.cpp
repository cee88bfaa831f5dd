// Local time for trace records.
#include "core/debug_trace.h"
#include "core/kernel_utils.h"

void GetLocalTimeFields(USHORT fields[8]) {
  ULONG ms = 0;
  LONGLONG seconds = GetCurrentUnixTime(nullptr, &ms);
  CalendarTime c;
  UnixTimeToLocalCalendar(&c, seconds);
  fields[0] = static_cast<USHORT>(c.tm_year + 1900);
  fields[1] = static_cast<USHORT>(c.tm_mon + 1);
  fields[2] = static_cast<USHORT>(c.tm_wday);
  fields[3] = static_cast<USHORT>(c.tm_mday);
  fields[4] = static_cast<USHORT>(c.tm_hour);
  fields[5] = static_cast<USHORT>(c.tm_min);
  fields[6] = static_cast<USHORT>(c.tm_sec);
  fields[7] = static_cast<USHORT>(ms);
}
