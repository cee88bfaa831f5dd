// The connection every port session embeds: a TelnetConnection with RFC 2217
// COM Port Control (so the port's line settings, modem lines, break and
// purges reach the server, and the server's line and modem state reach the
// port), login scripting that answers the server's login and password
// prompts before any port data flows, and a keep-alive that queries an idle
// server and may drop one that stops answering. It decides when a new
// connection counts as negotiated.
//
// Runs on the port's worker thread or the application's thread, under the
// session's mutex; its timers fire on the port's worker thread.
#pragma once

#include "core/pattern_matcher.h"
#include "redirector/com_port_option.h"
#include "redirector/telnet_connection.h"

class CPCConnection : public TelnetConnection, public ComPortOwner {
 public:
  static constexpr ULONG kPromptSlots = 16;
  static constexpr ULONG kCredentialSize = 64;
  static constexpr ULONG kTerminatorSize = 8;
  static constexpr ULONG kNegotiationTimeout = 30000;
  static constexpr ULONG kTerminatorDelay = 150;
  static constexpr ULONG kLoginDoneDelay = 350;
  static constexpr ULONG kLoginScratch = 128;
  static constexpr LONG kMaxUserPrompts = 4;
  // The shortest keep-alive interval taken from the settings.
  static constexpr ULONG kMinKeepAlive = 1000;
  // Room for the answer that is still going out: a credential and a terminator.
  static constexpr ULONG kAnswerSize = kCredentialSize + kTerminatorSize;

  CPCConnection(ConnectionOwner* owner, SocketFactory* factory, TimerTable* table, MutexHolder* lock);
  ~CPCConnection() override;

  // ---- replaced operations ----------------------------------------------------------
  ULONG timeoutExpired(TimerSlot* handle, ULONG cookie) override;
  int Send(const void* bytes, USHORT length) override;
  int Receive(void* buffer, USHORT length) override;
  void SendBreak(bool on) override;
  void SetBaudRate(ULONG baud) override;
  void SetLineControl(ULONG dataBits, ULONG parity, ULONG stopCode) override;
  void ModemStateChanged(ULONG value, ULONG mask) override { owner_->ModemStateChanged(value, mask); }
  void ComPortControlNegotiated(bool negotiated) override;
  const char* GetSignature() override { return "Comstrand Version 4 --- Zorvane"; }
  void FlowControlSuspended(bool suspended) override;
  bool Reset() override;
  void Log(const char* text) override { TelnetConnection::Log(text); }
  ConnectionOwner* GetOwner() override { return owner_; }

  int ReadyToSend() override;
  int ReadyToReceive() override;
  char* ParseServerAddress(char* text, ULONG* port) override;
  void OnConnected(const SocketAddress& remote, USHORT port) override;
  void OnDisconnected(int result, ULONG status) override;
  void NegotiateOptions(const SocketAddress& remote, USHORT port) override;
  virtual void SetFlowControl(ULONG flow);
  virtual void SendXonXoff(ULONG code);

  // ---- set by the session -------------------------------------------------------------
  // '|' separates the prompts of each list.
  void SetPrompts(const char* loginList, const char* passwordList);
  void SetCredentials(const char* user, const char* password);
  void SetTerminator(const char* text);

  ComPortOption& ComPort() { return comPort_; }
  ULONG StoredFlow() const { return flow_; }
  ULONG StoredDTR() const { return dtr_; }
  ULONG StoredRTS() const { return rts_; }
  void StoreDTR(ULONG on) { dtr_ = on; }
  void StoreRTS(ULONG on) { rts_ = on; }
  bool LoggingIn() const { return loggingIn_; }
  bool LoginEnabled() const { return loginEnabled_; }
  bool ComPortResolved() const { return resolved_; }
  bool Inbound() const { return inbound_; }
  LONG UserPrompts() const { return userPrompts_; }
  ULONG KeepAliveInterval() const { return keepAlive_; }
  ULONG KeepAliveWatch() const { return keepAliveWatch_; }
  ULONG IgnoreNegotiation() const { return ignore2217_; }
  const char* Terminator() const { return terminator_; }
  const char* UserName() const { return user_; }
  bool HasPassword() const { return password_[0] != '\0'; }

 protected:
  void ScanLoginPrompts(const UCHAR* bytes, ULONG count);
  void RestartMatchers();
  void FreeMatchers();
  void WipeCredentials();
  // Queues an answer behind what is still going out and sends what the pipe
  // takes; nothing of an answer is lost to a partial write.
  void QueueAnswer(const char* text, ULONG length);
  void FlushAnswer();
  int FlushCommands();
  void EndLogin();
  // Whether COM Port Control is still awaited before the session counts as
  // negotiated.
  bool AwaitsComPort() const { return ignore2217_ == 0 && telnetMode_ != TELNET_OFF; }
  void CancelSessionTimers();

  ComPortOption comPort_;
  ULONG flow_ = 0;
  ULONG dtr_ = 0;
  ULONG rts_ = 0;
  bool resolved_ = false;
  ULONG ignore2217_ = 0;
  ULONG lastActivity_ = 0;
  ULONG keepAlive_ = 60000;
  TimerSlot* keepAliveTimer_ = nullptr;
  ULONG keepAliveWatch_ = 0;
  TimerSlot* keepAliveWatchTimer_ = nullptr;
  TimerSlot* negotiationTimer_ = nullptr;
  PatternMatcher* loginPrompts_[kPromptSlots] = {};
  PatternMatcher* passwordPrompts_[kPromptSlots] = {};
  // Each matcher as built, to set it back at every connection.
  PatternMatcher* loginPristine_[kPromptSlots] = {};
  PatternMatcher* passwordPristine_[kPromptSlots] = {};
  char user_[kCredentialSize] = {};
  char password_[kCredentialSize] = {};
  char terminator_[kTerminatorSize] = "\n";
  bool loggingIn_ = false;
  bool loginEnabled_ = false;
  bool inbound_ = false;
  LONG userPrompts_ = 0;
  LONG answers_ = 0;  // prompts answered on this connection
  TimerSlot* terminatorTimer_ = nullptr;
  TimerSlot* loginDoneTimer_ = nullptr;
  UCHAR answer_[kAnswerSize];
  ULONG answerLength_ = 0;
};
