// DNS resource records: the record base, one class per record type the
// resolver can meet, and the type factory that reads one record from a
// message. Only address and canonical-name records are used afterwards; the
// others are read so that a response parses.
#pragma once

#include "net/dns_message.h"

// The generic record (every type without a class of its own); keeps no rdata.
class DNSResourceRecord : public DNSQuestion {
 public:
  ULONG Size() const override;
  bool Write(DNSBuffer& buffer) const override;
  char* Print(char* out, char* end) const override;
  const char* Kind() const override { return "Response"; }

  // A new record of the class for the next entry's type, or null.
  static DNSResourceRecord* ReadNew(DNSBuffer& buffer);

  // Name, type, class and TTL, advancing; true when the rdata length field
  // and the rdata it announces lie inside the buffer (the length is not read).
  bool ReadHeader(DNSBuffer& buffer);

  ULONG ttl = 0;

 protected:
  // Reads the rdata between the length field and end; the position is then
  // at most end. The generic record reads nothing.
  virtual bool ReadRData(DNSBuffer& buffer, ULONG end) { return true; }
  virtual ULONG RDataSize() const { return 0; }
  virtual bool WriteRData(DNSBuffer& buffer) const { return true; }
  virtual char* PrintRData(char* out, char* end) const { return out; }
  // Header, length, rdata, then the position set to the rdata's end.
  bool ReadRecord(DNSBuffer& buffer);

  template <typename T>
  static DNSResourceRecord* ReadAs(DNSBuffer& buffer);

  static bool ReadNameRData(DNSBuffer& buffer, char* name);
  static bool ReadTwoNamesRData(DNSBuffer& buffer, char* first, char* second);
  static bool WriteNameRData(DNSBuffer& buffer, const char* name);
  static bool WriteTwoNamesRData(DNSBuffer& buffer, const char* first, const char* second);

};

class DNSRecordA : public DNSResourceRecord {
 public:
  ULONG address = 0;  // host byte order
 protected:
  bool ReadRData(DNSBuffer& buffer, ULONG end) override { return buffer.ReadU32(address, true); }
  ULONG RDataSize() const override { return 4; }
  bool WriteRData(DNSBuffer& buffer) const override { return buffer.WriteU32(address); }
  char* PrintRData(char* out, char* end) const override;
};

// A record whose rdata is one name.
class DNSNameRecord : public DNSResourceRecord {
 public:
  char target[kNameSize] = {};
 protected:
  bool ReadRData(DNSBuffer& buffer, ULONG end) override { return ReadNameRData(buffer, target); }
  ULONG RDataSize() const override;
  bool WriteRData(DNSBuffer& buffer) const override { return WriteNameRData(buffer, target); }
};

class DNSRecordNS : public DNSNameRecord {
 protected:
  char* PrintRData(char* out, char* end) const override;
};
class DNSRecordMail : public DNSNameRecord {
 protected:
  char* PrintRData(char* out, char* end) const override;
};
class DNSRecordCNAME : public DNSNameRecord {
 protected:
  char* PrintRData(char* out, char* end) const override;
};
class DNSRecordPTR : public DNSNameRecord {
 protected:
  char* PrintRData(char* out, char* end) const override;
};

class DNSRecordSOA : public DNSResourceRecord {
 public:
  char primary[kNameSize] = {};
  char mailbox[kNameSize] = {};
  ULONG serial = 0, refresh = 0, retry = 0, expire = 0, minimum = 0;
 protected:
  bool ReadRData(DNSBuffer& buffer, ULONG end) override;
  ULONG RDataSize() const override;
  bool WriteRData(DNSBuffer& buffer) const override;
  char* PrintRData(char* out, char* end) const override;
};

class DNSRecordHINFO : public DNSResourceRecord {
 public:
  char cpu[kNameSize] = {};
  char os[kNameSize] = {};
 protected:
  bool ReadRData(DNSBuffer& buffer, ULONG end) override;
  ULONG RDataSize() const override;
  bool WriteRData(DNSBuffer& buffer) const override;
  char* PrintRData(char* out, char* end) const override;
};

class DNSRecordMINFO : public DNSResourceRecord {
 public:
  char mailbox[kNameSize] = {};
  char errorMailbox[kNameSize] = {};
 protected:
  bool ReadRData(DNSBuffer& buffer, ULONG end) override { return ReadTwoNamesRData(buffer, mailbox, errorMailbox); }
  ULONG RDataSize() const override;
  bool WriteRData(DNSBuffer& buffer) const override { return WriteTwoNamesRData(buffer, mailbox, errorMailbox); }
  char* PrintRData(char* out, char* end) const override;
};

class DNSRecordMX : public DNSResourceRecord {
 public:
  USHORT preference = 0;
  char exchanger[kNameSize] = {};
 protected:
  bool ReadRData(DNSBuffer& buffer, ULONG end) override;
  ULONG RDataSize() const override;
  bool WriteRData(DNSBuffer& buffer) const override;
  char* PrintRData(char* out, char* end) const override;
};

class DNSRecordTXT : public DNSResourceRecord {
 public:
  ~DNSRecordTXT() override;
  USHORT count = 0;
  char* block = nullptr;     // every string NUL-terminated, one after the other
  char** strings = nullptr;  // count pointers into block
 protected:
  bool ReadRData(DNSBuffer& buffer, ULONG end) override;
  ULONG RDataSize() const override;
  bool WriteRData(DNSBuffer& buffer) const override;
  char* PrintRData(char* out, char* end) const override;
};

// Texts of the type and class numbers ("<unknown>" for the others).
const char* DNSTypeName(USHORT type);
const char* DNSClassName(USHORT klass);
