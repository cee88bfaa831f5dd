// Answers from the name servers. A datagram counts as the answer to a
// pending query only when it comes from port 53 of a server that query was
// sent to, carries the query's id with the QR bit set, and asks exactly the
// query's question; anything else is dropped, so that a sender who cannot
// see our queries cannot forge an answer.
#include <cstring>

#include "net/dns_records.h"
#include "net/dns_resolver.h"

namespace {

bool EqualNoCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    char x = *a, y = *b;
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
    if (x == '\0') return true;
  }
}

bool AnswersQuery(const DNSMessage& message, const DNSQuery& query) {
  if ((message.flags & DNS_FLAG_QR) == 0 || message.questionCount != 1) return false;
  const DNSQuestion* q = message.questions[0];
  return q->type == query.type && q->klass == DNS_CLASS_IN && EqualNoCase(q->name, query.sentName);
}

// The lookup status when every server answered with this response code.
int StatusForServerError(int rcode) {
  switch (rcode) {
    case 1: return DNS_FORMAT_ERROR;
    case 4: return DNS_NOT_IMPLEMENTED;
    case 5: return DNS_REFUSED;
    default: return DNS_NAME_ERROR;  // server failure and the rest
  }
}

}  // namespace

// On the resolver's thread (the UDP socket's readable event).
int DNSResolver::ReadyToReceive() {
  Lock();
  for (;;) {
    if (socket_ == nullptr) break;
    SocketAddress source{};
    int n = socket_->ReceiveFrom(receiveBuffer_, sizeof(receiveBuffer_), &source);
    if (n <= 0) break;
    if (source.port != kDnsPort) continue;
    bool known = false;
    for (ULONG i = 0; i < serverCount_ && !known; ++i) known = servers_[i] == source.address;
    if (!known) continue;
    DNSBuffer view(receiveBuffer_, ULONG(n));
    DNSMessage message(view);
    if (message.IsEmpty()) continue;
    HandleReply(message, source.address);
  }
  Unlock();
  return 0;
}

// Under the mutex.
void DNSResolver::HandleReply(DNSMessage& message, ULONG source) {
  DNSQuery* query = nullptr;
  for (ListNode* p = pending_.Next(); p != &pending_; p = p->Next()) {
    auto* q = static_cast<DNSQuery*>(p);
    if (q->localAnswer == nullptr && q->id == message.id && q->WasSentTo(source) && AnswersQuery(message, *q)) {
      query = q;
      break;
    }
  }
  if (query == nullptr) return;
  query->Unlink();
  int rcode = message.flags & DNS_RCODE_MASK;
  if (rcode == 3) {
    // The name does not exist: try the next search suffix.
    int result = TryNextSuffix(query);
    if (result != 0) EndQuery(query, result, &message, nullptr);
    return;
  }
  if (rcode != 0) {
    // This server could not answer (format error, server failure, not
    // implemented, refused): ask the next server at once while one of them
    // has not been asked for this name; then report the failure.
    if (ULONG(query->sendCount) < serverCount_ && Transmit(query) == 1) {
      Enlist(query);
      return;
    }
    EndQuery(query, StatusForServerError(rcode), &message, nullptr);
    return;
  }
  HostRecord* record = new HostRecord(message);
  EndQuery(query, DNS_ANSWER, &message, record);
  delete record;
}
