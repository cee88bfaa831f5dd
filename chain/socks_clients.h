// The two SOCKS proxy clients: version 5 (with user name and password
// authentication) and version 4 (4a for targets known only by name). Both
// send the CONNECT command only, and collect each reply across as many
// steps as it takes, reading no byte beyond it.
#pragma once

#include "chain/proxy_protocol.h"

class SOCKSv5 : public ProxyProtocol {
 public:
  static constexpr int kBufferSize = 513;

  SOCKSv5(StreamSocket* inner, StreamSocketEventSink* owner);
  ~SOCKSv5() override;

  int Step(int event) override;

 private:
  int SendMethodRequest();
  int SendAuthRequest(int method);
  int SendConnectRequest();
  int ReadResponse(int event);
  int HandleMethodResponse();
  int HandleAuthResponse();
  int HandleConnectResponse();
  int HandleConnectAddress();
  int UnsupportedMethod(int method);

  UCHAR buffer_[kBufferSize] = {};
  int received_ = 0;
  int expected_ = 0;
};

class SOCKSv4 : public ProxyProtocol {
 public:
  static constexpr int kBufferSize = 520;
  static constexpr int kReplySize = 8;

  SOCKSv4(StreamSocket* inner, StreamSocketEventSink* owner);

  int Step(int event) override;

 private:
  int SendConnectRequest();
  int ReadResponse(int event);

  UCHAR buffer_[kBufferSize] = {};
  int received_ = 0;
};
