// The proxy clients' data path: in the tunnel every call goes straight
// through; before it, every call first advances the handshake, so the first
// tunnel data flows in the same call that completes it.
#include "chain/proxy_protocol.h"

// Returns 1 when the caller goes on in the tunnel, else 0 or a negative
// step result.
int ProxyProtocol::DataStep(int event) {
  if (state_ == kTunnel) return 1;
  if (state_ <= kConnecting) return 0;
  int result = Step(event);
  if (result < 0) return result;
  return state_ == kTunnel ? 1 : 0;
}

#define THROUGH_TUNNEL(event, call)  \
  do {                               \
    int go = DataStep(event);        \
    if (go <= 0) return go;          \
    return inner_->call;             \
  } while (0)

int ProxyProtocol::Send(const void* data, USHORT length) { THROUGH_TUNNEL(kEventSend, Send(data, length)); }
int ProxyProtocol::Receive2(void* descriptor, USHORT count) {
  THROUGH_TUNNEL(kEventReceive, Receive2(descriptor, count));
}
int ProxyProtocol::Receive(void* buffer, USHORT length) { THROUGH_TUNNEL(kEventReceive, Receive(buffer, length)); }
int ProxyProtocol::Peek2(void* descriptor, USHORT count) { THROUGH_TUNNEL(kEventPeek, Peek2(descriptor, count)); }
int ProxyProtocol::Peek(void* buffer, USHORT length) { THROUGH_TUNNEL(kEventPeek, Peek(buffer, length)); }

int ProxyProtocol::ReadyToSend() {
  if (DataStep(kEventReadyToSend) > 0 && owner_ != nullptr) owner_->ReadyToSend();
  return 0;
}

int ProxyProtocol::ReadyToReceive() {
  if (DataStep(kEventReadyToReceive) > 0 && owner_ != nullptr) owner_->ReadyToReceive();
  return 0;
}
