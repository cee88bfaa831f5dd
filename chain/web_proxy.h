// The HTTP CONNECT proxy client, with optional Basic authorisation. The reply
// is read a line at a time with peek-then-take, so that no tunnel byte that
// follows the header is taken from the socket by the handshake.
#pragma once

#include "chain/proxy_protocol.h"

// Result of scanning a status line the way "HTTP/%d.%d %d %n" reads it.
struct HttpStatusLine {
  int converted = 0;  // numbers converted; -1 when the line ended before the first
  int major = 0;
  int minor = 0;
  int status = 0;
  int reasonOffset = -1;  // where the reason text starts, -1 when not reached
};
HttpStatusLine ScanHttpStatusLine(const char* line);

class WebProxy : public ProxyProtocol {
 public:
  static constexpr int kLineSize = 1024;
  static constexpr USHORT kDefaultPort = 8080;

  WebProxy(StreamSocket* inner, StreamSocketEventSink* owner);
  ~WebProxy() override;

  int Step(int event) override;

  // Base64 of text at out (room bytes), a NUL after it; returns the
  // characters written, -1 when they do not fit.
  static int Base64Encode(const char* text, char* out, int room);

 private:
  int SendConnectRequest();
  int ReadResponse(int event);
  int HandleLine(char* line);

  char line_[kLineSize] = {};
  int held_ = 0;
};
