// Parses arbitrary datagrams as DNS messages, prints every entry and writes
// the result back: no read or write may leave its buffer.
#include <cstdint>
#include <cstring>
#include <vector>

#include "net/dns_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<UCHAR> bytes(data, data + size);  // exactly sized, so overruns show
  DNSBuffer view(bytes.empty() ? nullptr : bytes.data(), static_cast<ULONG>(bytes.size()));
  DNSMessage message(view);
  char text[2048];
  auto print = [&text](DNSQuestion* const* entries, USHORT count) {
    for (USHORT i = 0; i < count; ++i) entries[i]->Print(text, text + sizeof(text));
  };
  print(message.questions, message.questionCount);
  for (USHORT i = 0; i < message.answerCount; ++i) message.answers[i]->Print(text, text + sizeof(text));
  for (USHORT i = 0; i < message.authorityCount; ++i) message.authority[i]->Print(text, text + sizeof(text));
  for (USHORT i = 0; i < message.additionalCount; ++i) message.additional[i]->Print(text, text + sizeof(text));
  delete message.Serialize();
  // The same bytes as a name and a string at every offset.
  for (ULONG at = 0; at < view.capacity && at < 64; ++at) {
    char name[256];
    view.position = at;
    view.ReadName(name, 255, true);
    view.position = at;
    view.ReadString(name, 255, true);
  }
  return 0;
}
