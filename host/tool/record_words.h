// What each record of the sessions (autoconfig, detect-proxy, test-proxy)
// means, in words: one table for the lines the session commands print, the
// record list of their --help and the failure they tell at the end. A
// record's line is its code and its meaning, with its value and text in
// their places ("0x50014 connecting to the target 127.0.0.1 port 7007").
//
// A few codes mean one thing from the proxy client inside a connection
// attempt and another from the proxy sessions' own steps; the record's
// place in the report (RecordContext) tells which.
#pragma once

#include <string>

#include "platform/ke/ntdef.h"

namespace tool {

// Who posts a record.
enum class RecordSource {
  kEverySession,   // the session's thread, in every session
  kAutoconfig,     // the auto-configuration session
  kProxySession,   // the thread of a proxy detection or proxy test
  kProxySteps,     // the steps of a proxy detection or proxy test
  kGatewayStep,    // the default gateway step of a proxy detection
  kProxyPipe,      // the proxy pipe and the proxy clients beneath every session
};

// Which session a record came from and where in its report.
struct RecordContext {
  bool proxySession = false;  // a proxy detection or proxy test, not an auto-configuration
  bool inAttempt = false;     // between a connection attempt's start (0x50001, 0x50002) and its end
  std::string proxyType;      // the attempt's proxy type ("SOCKS v5"), for the proxy's reply codes
  // The proxy refused the attempt's target (0x5800f): the target's failure
  // that follows is that refusal, with no socket's code of its own.
  bool proxyRefused = false;
};

// "0xCODE MEANING": the record as the session commands print it, control
// bytes of the text escaped. A record without words in the table still
// shows its value and text.
std::string RecordLine(LONG code, LONG value, const std::string& text, const RecordContext& context);

// The record list of a command's --help: the records its session can post.
enum class RecordList { kAutoconfig, kProxyTest, kProxyDetect };
void PrintRecordList(RecordList list);

}  // namespace tool
