// The NEW-ENVIRON (RFC 1572) handler: an exchange point between the peer and
// the components that register with it. Clients hear when the handler
// starts and when the option changes; listeners receive the values of their
// variable; providers answer the peer's SEND requests. The option is offered
// or requested only while someone is registered; otherwise the pipe's
// standard answer refuses it. Called on the thread that drives the pipe,
// under its owner's lock.
#pragma once

#include "core/list_node.h"
#include "redirector/telnet_pipe.h"

namespace telnet {
constexpr UCHAR ENV_VAR = 0;
constexpr UCHAR ENV_VALUE = 1;
constexpr UCHAR ENV_ESC = 2;
constexpr UCHAR ENV_USERVAR = 3;
}  // namespace telnet

class NewEnvironClient {
 public:
  virtual void Started() = 0;
  virtual void OptionChanged(bool changed, bool negotiated, ULONG command) = 0;

 protected:
  ~NewEnvironClient() = default;
};

class NewEnvironListener {
 public:
  // code is IS or INFO.
  virtual void VariableReceived(UCHAR code, const char* name, const char* value) = 0;

 protected:
  ~NewEnvironListener() = default;
};

class NewEnvironProvider {
 public:
  virtual ~NewEnvironProvider() = default;
  // type is VAR or USERVAR; null when the provider does not know the name.
  virtual const char* ValueFor(UCHAR type, const char* name) = 0;
};

class NewEnvironOption : public TelnetOptionHandler {
 public:
  static constexpr ULONG kFrameSize = 32768;
  static constexpr ULONG kMaxListenName = 127;

  explicit NewEnvironOption(TelnetPipe* pipe);
  ~NewEnvironOption() override;

  void OptionChanged(TelnetOptionHalf* half, ULONG command) override;
  void Subnegotiation(ULONG option, UCHAR* data, ULONG length) override;
  // Start: after every connect.
  void Reset() override { Start(); }
  void Start();

  // Nodes come from the TELNET heap; one that cannot be allocated is not
  // added.
  void AddClient(NewEnvironClient* client);
  void RemoveClient(NewEnvironClient* client);
  void AddListener(NewEnvironListener* listener, const char* name);
  void AddProvider(NewEnvironProvider* provider);
  void RemoveProvider(NewEnvironProvider* provider);

  bool IsEnabled() const;

 private:
  struct ClientNode;
  struct ListenerNode;
  struct ProviderNode;

  void HandleVariables(UCHAR code, const UCHAR* p, ULONG n);
  void AnswerSend(const UCHAR* p, ULONG n);
  void SendFrame(ULONG length);

  ListNode clients_;
  ListNode listeners_;
  ListNode providers_;
  TelnetOption* record_;
  TelnetPipe* pipe_;
  // Frames are built 3 bytes in, behind the head room for IAC SB 39.
  UCHAR frame_[kFrameSize];
  char name_[TelnetPipe::kSubnegotiationSize + 1];
  char value_[TelnetPipe::kSubnegotiationSize + 1];
};
