// Tokens: building them, the process's token and the calling thread's.
#include "platform/ke/ke.h"
#include "platform/se/internal.h"

namespace platform::se {

namespace {

thread_local TokenRef tThreadToken;

std::vector<UCHAR> Sid(const std::string& text) {
  std::vector<UCHAR> sid;
  if (!SidFromText(text, &sid)) PlatformBugCheck("bad SID text \"%s\"", text.c_str());
  return sid;
}

}  // namespace

TokenRef MakeToken(const TokenDescription& description) {
  auto token = std::make_shared<Token>();
  token->user = Sid(description.user);
  for (const TokenGroupDescription& g : description.groups) token->groups.push_back({Sid(g.sid), g.attributes});
  token->sessionId = description.sessionId;
  return token;
}

TokenRef ProcessToken() {
  static const TokenRef* token = new TokenRef(MakeToken(TokenDescription{
      "S-1-5-18",
      {
          {"S-1-5-32-544", SE_GROUP_ENABLED | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_OWNER},
          {"S-1-1-0", SE_GROUP_MANDATORY | SE_GROUP_ENABLED | SE_GROUP_ENABLED_BY_DEFAULT},
          {"S-1-5-11", SE_GROUP_MANDATORY | SE_GROUP_ENABLED | SE_GROUP_ENABLED_BY_DEFAULT},
      },
      0}));
  return *token;
}

TokenRef CurrentThreadToken() { return tThreadToken; }

ThreadTokenScope::ThreadTokenScope(TokenRef token) : previous_(std::move(tThreadToken)) {
  tThreadToken = std::move(token);
}

ThreadTokenScope::~ThreadTokenScope() { tThreadToken = std::move(previous_); }

}  // namespace platform::se
