// DNS messages and their questions: building a query, serialising it into at
// most 512 bytes, and parsing a received datagram into a message that owns
// its questions and records. Record classes are in net/dns_records.h.
#pragma once

#include "net/dns_buffer.h"
#include "net/dns_memory.h"

class DNSResourceRecord;

// One question; also the base of every resource record.
class DNSQuestion : public DNSHeapObject {
 public:
  static constexpr ULONG kNameSize = DNSBuffer::kMaxName + 1;

  DNSQuestion() = default;
  // name is cut to 255 characters.
  DNSQuestion(const char* name, USHORT type, USHORT klass);
  virtual ~DNSQuestion() = default;
  DNSQuestion(const DNSQuestion&) = delete;
  DNSQuestion& operator=(const DNSQuestion&) = delete;

  // Encoded size in bytes (an upper bound of what Write produces).
  virtual ULONG Size() const;
  virtual bool Write(DNSBuffer& buffer) const;
  // Writes the text form into [out, end) and returns the position after it.
  virtual char* Print(char* out, char* end) const;
  // "Query" for a question, "Response" for a record.
  virtual const char* Kind() const { return "Query"; }

  // Name (limit 255), type and class, advancing.
  bool Read(DNSBuffer& buffer);
  // A new question read from the buffer, or null.
  static DNSQuestion* ReadNew(DNSBuffer& buffer);
  // The next entry's type and class; the position is put back.
  static bool PeekTypeClass(DNSBuffer& buffer, USHORT& type, USHORT& klass);

  char name[kNameSize] = {};
  USHORT type = 0;
  USHORT klass = 0;
};

// The RR types and the response codes the resolver looks at.
constexpr USHORT DNS_TYPE_A = 1;
constexpr USHORT DNS_TYPE_CNAME = 5;
constexpr USHORT DNS_CLASS_IN = 1;
constexpr USHORT DNS_FLAG_QR = 0x8000;
constexpr USHORT DNS_FLAGS_QUERY = 0x0100;  // standard query, recursion desired
constexpr USHORT DNS_RCODE_MASK = 0x000F;

class DNSMessage : public DNSHeapObject {
 public:
  static constexpr ULONG kMaxUdpSize = 512;

  // A query: flags 0x0100 and the one question, which the message owns.
  DNSMessage(USHORT id, DNSQuestion* question);
  // Parses the buffer's bytes; a failure leaves an empty message.
  explicit DNSMessage(DNSBuffer& buffer);
  virtual ~DNSMessage();
  DNSMessage(const DNSMessage&) = delete;
  DNSMessage& operator=(const DNSMessage&) = delete;

  // A new query for (name, type, class 1) with a new unpredictable id; null
  // when memory runs out.
  static DNSMessage* BuildQuery(const char* name, USHORT type);

  bool IsEmpty() const {
    return questionCount == 0 && answerCount == 0 && authorityCount == 0 && additionalCount == 0;
  }
  ULONG Size() const;
  bool Write(DNSBuffer& buffer) const;
  // A new owning buffer from the message-buffer region holding the encoded
  // message (send its first position bytes), or null.
  DNSBuffer* Serialize() const;

  USHORT id = 0;
  USHORT flags = 0;
  USHORT questionCount = 0;
  USHORT answerCount = 0;
  USHORT authorityCount = 0;
  USHORT additionalCount = 0;
  DNSQuestion** questions = nullptr;
  DNSResourceRecord** answers = nullptr;
  DNSResourceRecord** authority = nullptr;
  DNSResourceRecord** additional = nullptr;

 private:
  void Clear();
};

// A new message id that an off-path sender cannot predict.
USHORT NewDNSMessageId();
