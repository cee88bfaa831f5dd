// The port open: the port's configuration, the credentials and the start of
// the session.
#include <cstring>

#include "core/credential_store.h"
#include "core/global_heaps.h"
#include "core/password_scramble.h"
#include "core/registry_settings.h"
#include "core/secure_wipe.h"
#include "redirector/dce_redirector.h"
#include "serial/connection_status.h"
#include "serial/virtual_uart.h"

void DCERedirector::ApplyEmulation(LONG type, ULONG bit, const char* name) {
  if (type == EMULATE_NONE) return;
  if (type == EMULATE_LOW) {
    LogLine("Emulate %s as low", name);
    modemStatus_ &= ~bit;
  } else if (type == EMULATE_HIGH) {
    LogLine("Emulate %s as high", name);
    modemStatus_ |= bit;
  } else if (type == EMULATE_TRACK) {
    LogLine("Track %s to network connection", name);
    modemStatus_ &= ~bit;
  }
}

bool DCERedirector::ReadServerList() {
  text_[0] = ',';
  text_[1] = '\0';
  const char* name = uart_ != nullptr ? uart_->PortName() : "";
  return ReadPortString(name, "ServerAddress", text_ + 1, textSize_ - 1, "");
}

bool DCERedirector::PortOpen(VirtualUART* u) {
  Log("Port open");
  ResetState();
  FlushTX();
  FlushRX();
  const char* name = u->PortName();
  ULONG value = 0;

  if (ReadPortDword(name, "TelnetMode", &value, 0)) {
    connection_.SetBinaryMode(value != 0 ? BINARY_ON : BINARY_OFF);
    connection_.SetTelnetMode(value != 0 ? TELNET_ON : TELNET_OFF);
  }
  if (ReadPortDword(name, "TelnetCRMode", &value, 0)) connection_.SetCRMode(value != 0 ? 3 : 0);
  if (ReadPortDword(name, "DTREmulation", &value, 0)) dtrEmulation_ = value != 0;
  if (ReadPortDword(name, "DCDDSREmulation", &value, 0)) dcdDsrMask_ = value;
  if (dcdDsrMask_ & 0x4) ReadPortDword(name, "DCDEmulationType", reinterpret_cast<ULONG*>(&dcdType_), EMULATE_NONE);
  if (dcdDsrMask_ & 0x2) ReadPortDword(name, "DSREmulationType", reinterpret_cast<ULONG*>(&dsrType_), EMULATE_NONE);
  if (dcdDsrMask_ & 0x8) ReadPortDword(name, "CTSEmulationType", reinterpret_cast<ULONG*>(&ctsType_), EMULATE_NONE);
  ApplyEmulation(dsrType_, LINE_DSR, "DSR");
  ApplyEmulation(dcdType_, LINE_CD, "DCD");
  ApplyEmulation(ctsType_, LINE_CTS, "CTS");

  if (!Redirector::PortOpen(u)) return false;

  if (ReadPortDword(name, "AutoReconnect", &value, 0)) autoReconnect_ = value != 0;
  if (autoReconnect_) {
    ReadGlobalDword("MaxReconnectDelay", &maxReconnectDelay_, kDefaultMaxReconnectDelay);
    // A cap of 0 would retry at once for ever.
    if (maxReconnectDelay_ < kMinReconnectDelay) maxReconnectDelay_ = kMinReconnectDelay;
    ReadGlobalDword("ReconnectLatencyValue", &latency_, kDefaultLatency);
  }
  if (ReadGlobalDword("TCPNODELAY", &value, 0)) {
    connection_.SetNagle(value != 0 ? 0 : 1);
    Log(connection_.Nagle() ? "Enable Nagle" : "Disable Nagle");
  }
  ReadGlobalDword("ForceBaudRateThrottle", &forceThrottle_, 0);
  if (forceThrottle_ != 0) {
    Log("Enable Baud Throttling");
    u->TransmitChannel().EnablePacing(true);
  }
  ReadGlobalDword("FSXX", &fsxx_, 0);

  Log(connection_.TelnetMode() != TELNET_OFF ? "Enable Telnet" : "Disable Telnet");
  Log(connection_.CRMode() != 0 ? "Enable Telnet CR-padding" : "Disable Telnet CR-padding");
  Log(dtrEmulation_ ? "Enable DTR emulation (Unimodem)" : "Disable DTR emulation (Unimodem)");
  Log(autoReconnect_ ? "Enable autoreconnect" : "Disable auto-reconnect");
  if (autoReconnect_ && maxReconnectDelay_ != kDefaultMaxReconnectDelay)
    LogLine("Maximum reconnect delay: %lu ms", static_cast<unsigned long>(maxReconnectDelay_));

  LoadCredentials();

  bool haveServer = ReadServerList();
  incomingPort_ = 0;
  ULONG inbound = 1, outbound = 1;
  ReadPortDword(name, "InboundEnabled", &inbound, 1);
  if (inbound != 0) ReadPortDword(name, "IncomingPort", &incomingPort_, 0);
  ReadPortDword(name, "OutboundEnabled", &outbound, 1);
  outbound_ = outbound != 0;

  if (outbound_ && haveServer) {
    outbound_ = true;
    ArmTimer(&startTimer_, 0);
  } else if (incomingPort_ > 0) {
    outbound_ = false;
    ArmTimer(&startTimer_, 0);
  } else {
    outbound_ = false;
    Log("No server specified");
    // The port's status says it too, as the end of an attempt that could
    // not begin: a program that opened the port learns why nothing connects.
    if (status_ != nullptr) {
      status_->Begin(nullptr);
      status_->SetClosed(0, "No server specified");
    }
    autoReconnect_ = 0;
    // Reported as the open's own failure.
    firstAttempt_ = true;
    SessionFailed(SERVER_HOSTNAME_INVALID);
  }
  return true;
}

namespace {

// Reads name1 then name2 behind it into buffer (size bytes); from the port's
// key, else from the global key when the port gives nothing.
void ReadJoined(const char* port, const char* name1, const char* name2, char* buffer, ULONG size) {
  buffer[0] = '\0';
  ReadPortString(port, name1, buffer, size, "");
  ULONG used = static_cast<ULONG>(std::strlen(buffer));
  if (used + 1 < size) ReadPortString(port, name2, buffer + used, size - used, "");
  if (buffer[0] == '\0') {
    ReadGlobalString(name1, buffer, size, "");
    used = static_cast<ULONG>(std::strlen(buffer));
    if (used + 1 < size) ReadGlobalString(name2, buffer + used, size - used, "");
  }
  buffer[size - 1] = '\0';
}

// Backslash escapes: \n, \r, \t, and any other character as itself; a
// backslash at the very end stays. At most size - 1 characters.
void Unescape(const char* text, char* out, ULONG size) {
  ULONG n = 0;
  for (const char* p = text; *p != '\0' && n + 1 < size; ++p) {
    if (*p == '\\' && p[1] != '\0') {
      ++p;
      out[n++] = *p == 'n' ? '\n' : *p == 'r' ? '\r' : *p == 't' ? '\t' : *p;
    } else {
      out[n++] = *p;
    }
  }
  out[n] = '\0';
}

}  // namespace

void DCERedirector::LoadCredentials() {
  char* first = static_cast<char*>(HeapAllocate(dceHeap, kCredentialBuffer));
  char* second = static_cast<char*>(HeapAllocate(dceHeap, kCredentialBuffer));
  if (first == nullptr || second == nullptr) {
    HeapFree(dceHeap, first);
    HeapFree(dceHeap, second);
    Log("Unable to allocate username/password memory");
    return;
  }
  const char* name = uart_ != nullptr ? uart_->PortName() : "";
  ReadJoined(name, "LoginPrompts1", "LoginPrompts2", first, kCredentialBuffer);
  ReadJoined(name, "PasswordPrompts1", "PasswordPrompts2", second, kCredentialBuffer);
  connection_.SetPrompts(first, second);
  first[0] = second[0] = '\0';

  ULONG source = AUTH_CONFIGURED;
  bool sourceGiven = ReadPortDword(name, "AuthSource", &source, AUTH_CONFIGURED);
  switch (source) {
    case AUTH_NONE:
      Log("Disable User Authentication");
      connection_.SetCredentials(nullptr, nullptr);
      break;
    case AUTH_PROMPTED:
      Log("Using username/password prompted from user");
      if (credentialStore->GetPrompted(first, kCredentialBuffer, second, kCredentialBuffer)) {
        connection_.SetCredentials(first, second);
      } else {
        Log("Warning: prompted credentials not specified");
      }
      break;
    case AUTH_WINDOWS_LOGIN:
      Log("Using username/password from last Windows login");
      if (credentialStore->GetWindowsLogon(first, kCredentialBuffer, second, kCredentialBuffer)) {
        connection_.SetCredentials(first, second);
      } else {
        Log("Warning: Windows credentials not specified");
      }
      break;
    case AUTH_CONFIGURED:
      ReadPortString(name, "Login", first, kCredentialBuffer, "");
      ReadPortString(name, "Password", second, kCredentialBuffer, "");
      UnscramblePassword(name, first, second);
      if (!sourceGiven && first[0] == '\0' && second[0] == '\0') {
        Log("Disable User Authentication");
        connection_.SetCredentials(nullptr, nullptr);
      } else {
        Log("Using username/password specified by user");
        connection_.SetCredentials(first, second);
      }
      break;
    case AUTH_PROMPTED_AT_OPEN:
      Log("Using username/password prompted from user at port open");
      if (uart_ != nullptr && uart_->GetPortCredentials(first, kCredentialBuffer, second, kCredentialBuffer)) {
        connection_.SetCredentials(first, second);
      } else {
        Log("Warning: prompted credentials not specified at port open");
      }
      break;
    default:
      break;
  }

  char configured[kTerminatorBuffer];
  ReadPortString(name, "AuthTerminator", configured, sizeof(configured), "");
  if (configured[0] == '\0') ReadGlobalString("AuthTerminator", configured, sizeof(configured), "");
  if (configured[0] != '\0') {
    char unescaped[kTerminatorBuffer];
    Unescape(configured, unescaped, sizeof(unescaped));
    unescaped[CPCConnection::kTerminatorSize - 1] = '\0';
    LogLine("Using terminator: %s", configured);
    connection_.SetTerminator(unescaped);
  }

  // The clear password never outlives the call.
  SecureWipe(first, kCredentialBuffer);
  SecureWipe(second, kCredentialBuffer);
  HeapFree(dceHeap, first);
  HeapFree(dceHeap, second);
}
