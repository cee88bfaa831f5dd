// Building, serialising and parsing DNS messages.
#include "net/dns_message.h"

#include <cstdio>
#include <cstring>

#include "net/dns_records.h"

DNSQuestion::DNSQuestion(const char* text, USHORT type, USHORT klass) : type(type), klass(klass) {
  if (text != nullptr) {
    std::strncpy(name, text, kNameSize - 1);
    name[kNameSize - 1] = '\0';
  }
}

ULONG DNSQuestion::Size() const { return static_cast<ULONG>(std::strlen(name)) + 6; }

bool DNSQuestion::Write(DNSBuffer& buffer) const {
  ULONG start = buffer.position;
  if (buffer.WriteName(name) && buffer.WriteU16(type) && buffer.WriteU16(klass)) return true;
  buffer.position = start;
  return false;
}

bool DNSQuestion::Read(DNSBuffer& buffer) {
  ULONG start = buffer.position;
  if (buffer.ReadName(name, DNSBuffer::kMaxName, true) && buffer.ReadU16(type, true) &&
      buffer.ReadU16(klass, true))
    return true;
  buffer.position = start;
  return false;
}

DNSQuestion* DNSQuestion::ReadNew(DNSBuffer& buffer) {
  DNSQuestion* q = new DNSQuestion();
  if (q == nullptr) return nullptr;
  if (!q->Read(buffer)) {
    delete q;
    return nullptr;
  }
  return q;
}

bool DNSQuestion::PeekTypeClass(DNSBuffer& buffer, USHORT& type, USHORT& klass) {
  ULONG start = buffer.position;
  bool ok = buffer.ReadName(nullptr, DNSBuffer::kMaxName, true) && buffer.ReadU16(type, true) &&
            buffer.ReadU16(klass, true);
  buffer.position = start;
  return ok;
}

DNSMessage::DNSMessage(USHORT id, DNSQuestion* question) : id(id), flags(DNS_FLAGS_QUERY) {
  if (question == nullptr) return;
  questions = static_cast<DNSQuestion**>(DNSAlloc(sizeof(DNSQuestion*)));
  if (questions == nullptr) return;
  questions[0] = question;
  questionCount = 1;
}

namespace {

// The fewest bytes a question (a root name, type, class) and a record (plus
// TTL and rdata length) take on the wire.
constexpr ULONG kMinQuestion = 5;
constexpr ULONG kMinRecord = 11;

// A count that cannot fit in the bytes left fails before anything is
// allocated for it (the parse would fail on the missing entries anyway).
template <typename T, typename ReadOne>
bool ReadSection(DNSBuffer& buffer, USHORT count, ULONG minSize, T**& array, ReadOne readOne) {
  if (count == 0) return true;
  if (ULONG{count} > buffer.Remaining() / minSize) return false;
  array = static_cast<T**>(DNSAlloc(sizeof(T*) * count));
  if (array == nullptr) return false;
  std::memset(array, 0, sizeof(T*) * count);
  for (USHORT i = 0; i < count; ++i) {
    array[i] = readOne(buffer);
    if (array[i] == nullptr) return false;
  }
  return true;
}

template <typename T>
void FreeSection(T**& array, USHORT count) {
  if (array == nullptr) return;
  for (USHORT i = 0; i < count; ++i) delete array[i];
  DNSFree(array);
  array = nullptr;
}

}  // namespace

DNSMessage::DNSMessage(DNSBuffer& buffer) {
  if (!buffer.IsUsable()) return;
  buffer.position = 0;
  if (!buffer.ReadU16(id, true) || !buffer.ReadU16(flags, true) || !buffer.ReadU16(questionCount, true) ||
      !buffer.ReadU16(answerCount, true) || !buffer.ReadU16(authorityCount, true) ||
      !buffer.ReadU16(additionalCount, true)) {
    questionCount = answerCount = authorityCount = additionalCount = 0;
    return;
  }
  bool ok = ReadSection(buffer, questionCount, kMinQuestion, questions, DNSQuestion::ReadNew) &&
            ReadSection(buffer, answerCount, kMinRecord, answers, DNSResourceRecord::ReadNew) &&
            ReadSection(buffer, authorityCount, kMinRecord, authority, DNSResourceRecord::ReadNew) &&
            ReadSection(buffer, additionalCount, kMinRecord, additional, DNSResourceRecord::ReadNew);
  if (!ok) Clear();
}

DNSMessage::~DNSMessage() { Clear(); }

void DNSMessage::Clear() {
  FreeSection(questions, questionCount);
  FreeSection(answers, answerCount);
  FreeSection(authority, authorityCount);
  FreeSection(additional, additionalCount);
  questionCount = answerCount = authorityCount = additionalCount = 0;
}

DNSMessage* DNSMessage::BuildQuery(const char* name, USHORT type) {
  DNSQuestion* question = new DNSQuestion(name, type, DNS_CLASS_IN);
  if (question == nullptr) return nullptr;
  DNSMessage* message = new DNSMessage(NewDNSMessageId(), question);
  if (message == nullptr) {
    delete question;
    return nullptr;
  }
  if (message->IsEmpty()) {
    delete question;
    delete message;
    return nullptr;
  }
  return message;
}

ULONG DNSMessage::Size() const {
  ULONG size = 12;
  for (USHORT i = 0; i < questionCount; ++i)
    if (questions && questions[i]) size += questions[i]->Size();
  auto add = [&size](DNSResourceRecord* const* array, USHORT count) {
    for (USHORT i = 0; i < count; ++i)
      if (array && array[i]) size += array[i]->Size();
  };
  add(answers, answerCount);
  add(authority, authorityCount);
  add(additional, additionalCount);
  return size;
}

bool DNSMessage::Write(DNSBuffer& buffer) const {
  if (!buffer.IsUsable()) return false;
  buffer.position = 0;
  if (!buffer.WriteU16(id) || !buffer.WriteU16(flags) || !buffer.WriteU16(questionCount) ||
      !buffer.WriteU16(answerCount) || !buffer.WriteU16(authorityCount) || !buffer.WriteU16(additionalCount))
    return false;
  for (USHORT i = 0; i < questionCount; ++i)
    if (questions == nullptr || questions[i] == nullptr || !questions[i]->Write(buffer)) return false;
  auto write = [&buffer](DNSResourceRecord* const* array, USHORT count) {
    for (USHORT i = 0; i < count; ++i)
      if (array == nullptr || array[i] == nullptr || !array[i]->Write(buffer)) return false;
    return true;
  };
  return write(answers, answerCount) && write(authority, authorityCount) && write(additional, additionalCount);
}

DNSBuffer* DNSMessage::Serialize() const {
  if (IsEmpty()) return nullptr;
  ULONG size = Size();
  if (size > kMaxUdpSize) return nullptr;
  UCHAR* bytes = static_cast<UCHAR*>(DNSBufferAlloc(size));
  if (bytes == nullptr) return nullptr;
  DNSBuffer* buffer = new DNSBuffer(bytes, size, true);
  if (buffer == nullptr) {
    DNSBufferFree(bytes);
    return nullptr;
  }
  if (!Write(*buffer)) {
    delete buffer;
    return nullptr;
  }
  return buffer;
}
