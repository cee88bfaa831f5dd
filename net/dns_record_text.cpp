// The text forms of questions and records. Each writes into [out, end),
// always NUL-terminated when there is room for anything, and returns the
// position after what it wrote.
#include <cstdarg>
#include <cstdio>

#include "net/dns_records.h"

namespace {

char* Append(char* out, char* end, const char* format, ...) __attribute__((format(printf, 3, 4)));
char* Append(char* out, char* end, const char* format, ...) {
  if (out == nullptr || out >= end) return out;
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(out, static_cast<SIZE_T>(end - out), format, args);
  va_end(args);
  if (n < 0) return out;
  return n >= end - out ? end - 1 : out + n;
}

}  // namespace

const char* DNSTypeName(USHORT type) {
  switch (type) {
    case 1: return "Address";
    case 2: return "Name Server";
    case 3: return "Mail Destination";
    case 4: return "Mail Forwarder";
    case 5: return "Canonical Name";
    case 6: return "Zone of Authority";
    case 7: return "Mailbox Domain";
    case 8: return "Mail Group";
    case 9: return "Mail Rename Domain";
    case 10: return "NULL Resource";
    case 11: return "Well-Known Service";
    case 12: return "Domain Pointer";
    case 13: return "Host Info";
    case 14: return "Mail Info";
    case 15: return "Mail Exchanger";
    case 16: return "Text";
    case 252: return "Zone Transfer";
    case 253: return "Mailbox Records";
    case 254: return "Mail Agent Records";
    case 255: return "All Records";
    default: return "<unknown>";
  }
}

const char* DNSClassName(USHORT klass) {
  switch (klass) {
    case 1: return "Internet";
    case 2: return "CSNET";
    case 3: return "CHAOS";
    case 4: return "Hesiod";
    case 255: return "Any";
    default: return "<unknown>";
  }
}

char* DNSQuestion::Print(char* out, char* end) const {
  if (type == 1 || type == 11)
    return Append(out, end, "%s: %s/%s: %s", Kind(), DNSTypeName(type), DNSClassName(klass), name);
  return Append(out, end, "%s: %s: %s", Kind(), DNSTypeName(type), name);
}

char* DNSResourceRecord::Print(char* out, char* end) const {
  out = DNSQuestion::Print(out, end);
  out = Append(out, end, " (time-to-live = %ld)\r\n", static_cast<long>(ttl));
  return PrintRData(out, end);
}

char* DNSRecordA::PrintRData(char* out, char* end) const {
  return Append(out, end, "Address = %ld.%ld.%ld.%ld\r\n", static_cast<long>(address >> 24),
                static_cast<long>((address >> 16) & 0xFF), static_cast<long>((address >> 8) & 0xFF),
                static_cast<long>(address & 0xFF));
}

char* DNSRecordCNAME::PrintRData(char* out, char* end) const {
  return Append(out, end, "Canonical Name = %s\r\n", target);
}
char* DNSRecordNS::PrintRData(char* out, char* end) const { return Append(out, end, "Name Server = %s\r\n", target); }
char* DNSRecordPTR::PrintRData(char* out, char* end) const { return Append(out, end, "Domain = %s\r\n", target); }
char* DNSRecordMail::PrintRData(char* out, char* end) const {
  return Append(out, end, "Mail Resource = %s\r\n", target);
}

char* DNSRecordMX::PrintRData(char* out, char* end) const {
  return Append(out, end, "Preference = %d\r\nExchanger = %s\r\n", preference, exchanger);
}

char* DNSRecordMINFO::PrintRData(char* out, char* end) const {
  return Append(out, end, "Mailbox = %s\r\nError mailbox = %s\r\n", mailbox, errorMailbox);
}

char* DNSRecordHINFO::PrintRData(char* out, char* end) const {
  return Append(out, end, "CPU = '%s'\r\nOS  = '%s'\r\n", cpu, os);
}

char* DNSRecordTXT::PrintRData(char* out, char* end) const {
  for (USHORT i = 0; i < count; ++i) out = Append(out, end, "TXT = '%s'\r\n", strings[i]);
  return out;
}

char* DNSRecordSOA::PrintRData(char* out, char* end) const {
  out = Append(out, end, "Domain = %s\r\nMailbox = %s\r\n", primary, mailbox);
  return Append(out, end, "Serial = %ld\r\nRefresh = %ld\r\nRetry = %ld\r\nExpire = %ld\r\nMinimum = %ld\r\n",
                static_cast<long>(serial), static_cast<long>(refresh), static_cast<long>(retry),
                static_cast<long>(expire), static_cast<long>(minimum));
}
