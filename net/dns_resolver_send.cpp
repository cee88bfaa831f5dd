// Sending queries: building each datagram, choosing its server, resending on
// the heartbeat, moving through the search suffixes and delivering local
// answers. Everything here runs under the resolver mutex.
#include <cstdio>
#include <cstring>

#include "net/dns_resolver.h"

namespace {
// Cookies of the resolver's timers (a fired timer's handle is cleared
// before its call, so the cookie tells them apart).
constexpr ULONG kHeartbeat = 1;
constexpr ULONG kLocalAnswer = 2;
constexpr ULONG kReload = 3;
}  // namespace

void DNSResolver::QueryName(const DNSQuery* query, char* out) {
  if (query->suffixIndex >= 0 && ULONG(query->suffixIndex) < suffixCount_ && suffixes_[query->suffixIndex] != nullptr &&
      suffixes_[query->suffixIndex][0] != '\0') {
    std::snprintf(out, DNSQuestion::kNameSize, "%s.%s", query->name, suffixes_[query->suffixIndex]);
  } else {
    std::snprintf(out, DNSQuestion::kNameSize, "%s", query->name);
  }
}

DNSMessage* DNSResolver::BuildQueryMessage(DNSQuery* query) {
  char name[DNSQuestion::kNameSize];
  QueryName(query, name);
  DNSMessage* message = DNSMessage::BuildQuery(name, query->type);
  if (message == nullptr) return nullptr;
  ++query->sendCount;
  // Every resend of one suffix carries the id of its first datagram.
  if (query->sendCount > 1) message->id = query->id;
  std::memcpy(query->sentName, message->questions[0]->name, DNSQuestion::kNameSize);
  return message;
}

int DNSResolver::SendQuery(DNSBuffer* buffer, DNSQuery* query) {
  if (serverCount_ == 0 || socket_ == nullptr) return SOCKERR_UNSUPPORTED;
  ULONG server = servers_[ULONG(query->sendCount - 1) % serverCount_];
  SocketAddress to{kDnsPort, server};
  int sent = socket_->SendTo(buffer->data, USHORT(buffer->position), &to);
  if (sent == int(buffer->position)) {
    if (!query->WasSentTo(server) && query->targetCount < DNSQuery::kMaxTargets)
      query->targets[query->targetCount++] = server;
    return 1;
  }
  if (sent == 0) return SOCKERR_NO_MEMORY;
  return sent;
}

int DNSResolver::Transmit(DNSQuery* query) {
  DNSMessage* message = BuildQueryMessage(query);
  if (message == nullptr) return SOCKERR_NO_MEMORY;
  DNSBuffer* buffer = message->Serialize();
  if (buffer == nullptr) {
    delete message;
    return SOCKERR_NO_MEMORY;
  }
  int result = SendQuery(buffer, query);
  if (result == 1) {
    query->id = message->id;
    query->lastSend = GetTickMs();
  }
  delete buffer;
  delete message;
  return result;
}

void DNSResolver::ArmHeartbeat() {
  if (heartbeatTimer_ == nullptr) table_.SetTimer(this, &heartbeatTimer_, kHeartbeatMs, kHeartbeat);
}

void DNSResolver::Enlist(DNSQuery* query) {
  query->InsertAfter(&pending_);
  ArmHeartbeat();
}

int DNSResolver::TryNextSuffix(DNSQuery* query) {
  query->NextSuffix(GetTickMs());
  if (query->suffixIndex < 0 || ULONG(query->suffixIndex) >= suffixCount_) return DNS_SERVER_FAILURE;
  int sent = Transmit(query);
  if (sent != 1) return sent;
  Enlist(query);
  return 0;
}

void DNSResolver::Heartbeat() {
  Lock();
  bool restart = true;
  while (restart) {
    restart = false;
    ULONG now = GetTickMs();
    for (ListNode* p = pending_.Next(); p != &pending_; p = p->Next()) {
      auto* query = static_cast<DNSQuery*>(p);
      if (query->localAnswer != nullptr) continue;
      bool fail = false;
      if (now - query->created > kExpireMs) {
        fail = true;  // "DNS expire query"
      } else if (now - query->lastSend > kResendMs) {
        fail = Transmit(query) != 1;  // "DNS retry query" / "DNS fail query on retry"
      }
      if (fail) {
        query->Unlink();
        EndQuery(query, DNS_NAME_ERROR, nullptr, nullptr);
        restart = true;
        break;
      }
    }
  }
  if (!pending_.IsAlone()) ArmHeartbeat();
  Unlock();
}

void DNSResolver::DeliverLocalAnswers() {
  Lock();
  bool restart = true;
  while (restart) {
    restart = false;
    for (ListNode* p = pending_.Next(); p != &pending_; p = p->Next()) {
      auto* query = static_cast<DNSQuery*>(p);
      if (query->localAnswer == nullptr) continue;
      query->Unlink();
      EndQuery(query, DNS_ANSWER, nullptr, query->localAnswer);
      restart = true;
      break;
    }
  }
  Unlock();
}

// On the resolver's thread.
ULONG DNSResolver::timeoutExpired(TimerSlot*, ULONG cookie) {
  // The table clears a fired timer's handle only after this call; forget it
  // now, so that the handler can arm the timer again.
  Lock();
  TimerSlot** handle = cookie == kHeartbeat ? &heartbeatTimer_ : cookie == kLocalAnswer ? &localAnswerTimer_
                                                                                        : &reloadTimer_;
  *handle = nullptr;
  Unlock();
  switch (cookie) {
    case kHeartbeat:
      Heartbeat();
      break;
    case kLocalAnswer:
      DeliverLocalAnswers();
      break;
    case kReload:
      LoadNameServers();
      break;
  }
  return 0;
}
