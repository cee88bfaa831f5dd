// Fuzz target: HTTP CONNECT replies in arbitrary segments. The first byte
// picks credentials and a close at the end; then each segment is a 16-bit
// length and that many reply bytes.
#include <cstddef>
#include <cstdint>

#include "chain/web_proxy.h"
#include "scripted_socket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  StreamSocketEventSink owner;
  chaintest::ScriptedSocket inner;
  uint8_t mode = data[0];
  WebProxy client(&inner, &owner);
  client.SetServer("10.1.1.1", 0, (mode & 1) ? "user" : "", (mode & 2) ? "secret" : "");
  client.ConnectTo("10.0.0.5", 23);
  inner.connected = true;
  SocketAddress a{8080, 0x0A010101};
  client.ConnectionOpened(0, &a, 8080);
  size_t at = 1;
  while (at + 2 <= size) {
    size_t n = size_t(data[at]) | size_t(data[at + 1]) << 8;
    at += 2;
    if (n > size - at) n = size - at;
    inner.Feed(chaintest::Bytes(data + at, data + at + n));
    at += n;
    for (int i = 0; i < 8 && !inner.segments.empty(); ++i) client.ReadyToReceive();
  }
  if (mode & 4) client.ConnectionClosed(0);
  client.Close();
  return 0;
}
