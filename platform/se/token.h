// Host side of the security stand-in: building tokens and letting a thread
// act for a client. The I/O manager sets the requester's token on the thread
// that runs a request; tests set one to play a caller.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/se/se.h"

namespace platform::se {

struct TokenGroupDescription {
  std::string sid;  // "S-1-5-32-544"
  ULONG attributes;
};

struct TokenDescription {
  std::string user;  // "S-1-5-21-...-1001"
  std::vector<TokenGroupDescription> groups;
  ULONG sessionId = 0;
};

class Token;  // immutable once built
using TokenRef = std::shared_ptr<const Token>;

// A bad SID text stops the process with a message.
TokenRef MakeToken(const TokenDescription& description);
// The process's token: local system, Administrators, Everyone, Authenticated
// Users; session 0.
TokenRef ProcessToken();
// The calling thread's own token, null when it has none.
TokenRef CurrentThreadToken();

// The calling thread acts with the token (null: with the process's) until
// the scope ends; the thread's previous token then comes back.
class ThreadTokenScope {
 public:
  explicit ThreadTokenScope(TokenRef token);
  explicit ThreadTokenScope(const TokenDescription& description) : ThreadTokenScope(MakeToken(description)) {}
  ~ThreadTokenScope();
  ThreadTokenScope(const ThreadTokenScope&) = delete;
  ThreadTokenScope& operator=(const ThreadTokenScope&) = delete;

 private:
  TokenRef previous_;
};

// "S-1-5-32-544" <-> binary SID.
bool SidFromText(std::string_view text, std::vector<UCHAR>* sid);
std::string SidToText(PSID sid);

}  // namespace platform::se
