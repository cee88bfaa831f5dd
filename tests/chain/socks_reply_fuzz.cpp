// Fuzz target: SOCKS v5 and v4 replies, in arbitrary segments, against
// clients at every handshake step. The first byte picks the client, whether
// credentials are set and whether the target is a name; then each segment
// is a length byte and that many reply bytes.
#include <cstddef>
#include <cstdint>

#include "chain/socks_clients.h"
#include "scripted_socket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  StreamSocketEventSink owner;
  chaintest::ScriptedSocket inner;
  uint8_t mode = data[0];
  ProxyProtocol* client = (mode & 1) ? static_cast<ProxyProtocol*>(new SOCKSv5(&inner, &owner))
                                     : static_cast<ProxyProtocol*>(new SOCKSv4(&inner, &owner));
  client->SetServer("10.1.1.1", 1080, (mode & 2) ? "user" : "", (mode & 4) ? "secret" : "");
  client->ConnectTo((mode & 8) ? "example.test" : "10.0.0.5", 23);
  inner.connected = true;
  SocketAddress a{1080, 0x0A010101};
  client->ConnectionOpened(0, &a, 1080);
  size_t at = 1;
  while (at < size) {
    size_t n = data[at++];
    if (n > size - at) n = size - at;
    inner.Feed(chaintest::Bytes(data + at, data + at + n));
    at += n;
    for (int i = 0; i < 8 && !inner.segments.empty(); ++i) client->ReadyToReceive();
    if (client->IsConnected()) {
      UCHAR buffer[64];
      client->Receive(buffer, sizeof buffer);
    }
  }
  if (mode & 16) client->ConnectionClosed(0);
  client->Close();
  delete client;
  return 0;
}
