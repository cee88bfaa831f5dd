// Reading, sizing and writing the resource records of a DNS message.
#include "net/dns_records.h"

#include <cstring>
#include <typeinfo>

namespace {
ULONG Len(const char* s) { return static_cast<ULONG>(std::strlen(s)); }
}  // namespace

// ---- reading ---------------------------------------------------------------

bool DNSResourceRecord::ReadHeader(DNSBuffer& buffer) {
  USHORT rdataLength = 0;
  if (!buffer.ReadName(name, DNSBuffer::kMaxName, true) || !buffer.ReadU16(type, true) ||
      !buffer.ReadU16(klass, true) || !buffer.ReadU32(ttl, true) || !buffer.ReadU16(rdataLength, false))
    return false;
  return buffer.Remaining() >= ULONG{rdataLength} + 2;
}

bool DNSResourceRecord::ReadRecord(DNSBuffer& buffer) {
  USHORT rdataLength = 0;
  if (!ReadHeader(buffer) || !buffer.ReadU16(rdataLength, true)) return false;
  ULONG end = buffer.position + rdataLength;
  // The rdata is read as a buffer of its own that ends where the rdata ends,
  // so that no field can be read from beyond it; names may still point back
  // into the message before it.
  DNSBuffer rdata(buffer.data, end);
  rdata.position = buffer.position;
  if (!ReadRData(rdata, end) || rdata.position > end) return false;
  buffer.position = end;
  return true;
}

template <typename T>
DNSResourceRecord* DNSResourceRecord::ReadAs(DNSBuffer& buffer) {
  T* record = new T();
  if (record == nullptr) return nullptr;
  if (!record->ReadRecord(buffer)) {
    delete record;
    return nullptr;
  }
  return record;
}

DNSResourceRecord* DNSResourceRecord::ReadNew(DNSBuffer& buffer) {
  USHORT type = 0, klass = 0;
  if (!DNSQuestion::PeekTypeClass(buffer, type, klass)) return nullptr;
  switch (type) {
    case 1:
      return klass == DNS_CLASS_IN ? ReadAs<DNSRecordA>(buffer) : nullptr;
    case 2:
      return ReadAs<DNSRecordNS>(buffer);
    case 3:
    case 4:
    case 7:
    case 8:
    case 9:
      return ReadAs<DNSRecordMail>(buffer);
    case 5:
      return ReadAs<DNSRecordCNAME>(buffer);
    case 6:
      return ReadAs<DNSRecordSOA>(buffer);
    case 12:
      return ReadAs<DNSRecordPTR>(buffer);
    case 13:
      return ReadAs<DNSRecordHINFO>(buffer);
    case 14:
      return ReadAs<DNSRecordMINFO>(buffer);
    case 15:
      return ReadAs<DNSRecordMX>(buffer);
    case 16:
      return ReadAs<DNSRecordTXT>(buffer);
    default:
      return ReadAs<DNSResourceRecord>(buffer);
  }
}

bool DNSResourceRecord::ReadNameRData(DNSBuffer& buffer, char* target) {
  return buffer.ReadName(target, DNSBuffer::kMaxName, true);
}

bool DNSResourceRecord::ReadTwoNamesRData(DNSBuffer& buffer, char* first, char* second) {
  return buffer.ReadName(first, DNSBuffer::kMaxName, true) && buffer.ReadName(second, DNSBuffer::kMaxName, true);
}

bool DNSRecordSOA::ReadRData(DNSBuffer& buffer, ULONG end) {
  return ReadTwoNamesRData(buffer, primary, mailbox) && buffer.ReadU32(serial, true) &&
         buffer.ReadU32(refresh, true) && buffer.ReadU32(retry, true) && buffer.ReadU32(expire, true) &&
         buffer.ReadU32(minimum, true);
}

bool DNSRecordHINFO::ReadRData(DNSBuffer& buffer, ULONG end) {
  return buffer.ReadString(cpu, DNSBuffer::kMaxName, true) && buffer.ReadString(os, DNSBuffer::kMaxName, true);
}

bool DNSRecordMX::ReadRData(DNSBuffer& buffer, ULONG end) {
  return buffer.ReadU16(preference, true) && ReadNameRData(buffer, exchanger);
}

DNSRecordTXT::~DNSRecordTXT() {
  DNSFree(block);
  DNSFree(strings);
}

// The block holds rdata-length bytes. Each string is taken from inside the
// rdata itself (a compression pointer there is refused, so a short record
// cannot pull text from elsewhere in the message) and is cut to the room
// left in the block, so nothing is written past it.
bool DNSRecordTXT::ReadRData(DNSBuffer& buffer, ULONG end) {
  ULONG start = buffer.position;
  ULONG size = end - start;
  if (size < 2) return false;
  block = static_cast<char*>(DNSAlloc(size));
  if (block == nullptr) return false;
  ULONG used = 0;
  ULONG n = 0;
  while (buffer.position < end) {
    UCHAR length = buffer.data[buffer.position];
    if ((length & 0xC0) == 0xC0) return false;
    if (ULONG{length} + 1 > end - buffer.position || ULONG{length} + 1 > size - used) return false;
    if (!buffer.ReadString(block + used, length, true)) return false;
    used += length + 1;
    ++n;
  }
  if (n > 0xFFFF) return false;
  strings = static_cast<char**>(DNSAlloc(sizeof(char*) * n));
  if (strings == nullptr) return false;
  // Point at each string by its wire length: a NUL inside a string ends its
  // text early but not its place in the block.
  ULONG offset = 0;
  for (ULONG i = 0; i < n; ++i) {
    strings[i] = block + offset;
    offset += ULONG{buffer.data[start + offset]} + 1;
  }
  count = static_cast<USHORT>(n);
  return true;
}

// ---- sizes -----------------------------------------------------------------

ULONG DNSResourceRecord::Size() const { return Len(name) + 12 + RDataSize(); }
ULONG DNSNameRecord::RDataSize() const { return Len(target) + 2; }
ULONG DNSRecordMINFO::RDataSize() const { return Len(mailbox) + 2 + Len(errorMailbox) + 2; }
ULONG DNSRecordSOA::RDataSize() const { return Len(primary) + 2 + Len(mailbox) + 2 + 20; }
ULONG DNSRecordMX::RDataSize() const { return 2 + Len(exchanger) + 2; }
ULONG DNSRecordHINFO::RDataSize() const { return Len(cpu) + 1 + Len(os) + 1; }
ULONG DNSRecordTXT::RDataSize() const {
  ULONG size = 0;
  for (USHORT i = 0; i < count; ++i) size += Len(strings[i]) + 1;
  return size;
}

// ---- writing ---------------------------------------------------------------

bool DNSResourceRecord::Write(DNSBuffer& buffer) const {
  ULONG start = buffer.position;
  bool generic = typeid(*this) == typeid(DNSResourceRecord);
  bool ok = DNSQuestion::Write(buffer) && buffer.WriteU32(ttl);
  ULONG lengthAt = buffer.position;
  ok = ok && buffer.WriteU16(0);
  if (ok && !generic) {
    ok = WriteRData(buffer);
    ULONG written = buffer.position - lengthAt - 2;
    if (ok && written <= 0xFFFF) {
      buffer.data[lengthAt] = static_cast<UCHAR>(written >> 8);
      buffer.data[lengthAt + 1] = static_cast<UCHAR>(written);
    } else {
      ok = false;
    }
  }
  if (!ok) buffer.position = start;
  return ok;
}

bool DNSResourceRecord::WriteNameRData(DNSBuffer& buffer, const char* target) { return buffer.WriteName(target); }

bool DNSResourceRecord::WriteTwoNamesRData(DNSBuffer& buffer, const char* first, const char* second) {
  return buffer.WriteName(first) && buffer.WriteName(second);
}

bool DNSRecordSOA::WriteRData(DNSBuffer& buffer) const {
  return WriteTwoNamesRData(buffer, primary, mailbox) && buffer.WriteU32(serial) && buffer.WriteU32(refresh) &&
         buffer.WriteU32(retry) && buffer.WriteU32(expire) && buffer.WriteU32(minimum);
}

bool DNSRecordHINFO::WriteRData(DNSBuffer& buffer) const { return buffer.WriteString(cpu) && buffer.WriteString(os); }

bool DNSRecordMX::WriteRData(DNSBuffer& buffer) const {
  return buffer.WriteU16(preference) && buffer.WriteName(exchanger);
}

bool DNSRecordTXT::WriteRData(DNSBuffer& buffer) const {
  if (count == 0 || strings == nullptr) return false;
  for (USHORT i = 0; i < count; ++i)
    if (!buffer.WriteString(strings[i])) return false;
  return true;
}
