// The Zw routines that open a token and read it.
#include <cstddef>
#include <cstring>

#include "platform/ke/ob.h"
#include "platform/se/internal.h"

namespace {

using platform::se::Token;
using platform::se::TokenRef;

class TokenObject : public ObObject {
 public:
  explicit TokenObject(TokenRef token) : ObObject(*SeTokenObjectType, &body_), token_(std::move(token)) {}
  const Token& Get() const { return *token_; }

 private:
  UCHAR body_ = 0;
  TokenRef token_;
};

NTSTATUS OpenToken(TokenRef token, HANDLE* handle) {
  if (handle == nullptr) return STATUS_INVALID_PARAMETER;
  auto* object = new TokenObject(std::move(token));
  *handle = ObInsertHandle(object);
  object->Dereference();  // the handle holds it now
  return STATUS_SUCCESS;
}

// Writes `need` bytes through fill when they fit.
template <typename Fill>
NTSTATUS Answer(ULONG need, PVOID information, ULONG length, ULONG* returnLength, Fill fill) {
  *returnLength = need;
  if (information == nullptr || length < need) return STATUS_BUFFER_TOO_SMALL;
  fill(static_cast<UCHAR*>(information));
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS ZwOpenThreadTokenEx(HANDLE thread, ACCESS_MASK, BOOLEAN, ULONG, HANDLE* token) {
  if (thread != NtCurrentThread()) return STATUS_INVALID_HANDLE;
  TokenRef own = platform::se::CurrentThreadToken();
  if (!own) return STATUS_NO_TOKEN;
  return OpenToken(std::move(own), token);
}

NTSTATUS ZwOpenProcessTokenEx(HANDLE process, ACCESS_MASK, ULONG, HANDLE* token) {
  if (process != NtCurrentProcess()) return STATUS_INVALID_HANDLE;
  return OpenToken(platform::se::ProcessToken(), token);
}

NTSTATUS ZwQueryInformationToken(HANDLE handle, TOKEN_INFORMATION_CLASS infoClass, PVOID information, ULONG length,
                                 ULONG* returnLength) {
  if (returnLength == nullptr) return STATUS_INVALID_PARAMETER;
  ObObject* object = ObLookupHandle(handle, *SeTokenObjectType);
  if (object == nullptr) return STATUS_INVALID_HANDLE;
  const Token& token = static_cast<TokenObject*>(object)->Get();
  NTSTATUS status;
  switch (infoClass) {
    case TokenUser:
      status = Answer(static_cast<ULONG>(sizeof(TOKEN_USER) + token.user.size()), information, length, returnLength,
                      [&](UCHAR* out) {
                        auto* user = reinterpret_cast<TOKEN_USER*>(out);
                        UCHAR* sid = out + sizeof(TOKEN_USER);
                        std::memcpy(sid, token.user.data(), token.user.size());
                        user->User.Sid = sid;
                        user->User.Attributes = 0;
                      });
      break;
    case TokenGroups: {
      ULONG entries = static_cast<ULONG>(offsetof(TOKEN_GROUPS, Groups) +
                                         token.groups.size() * sizeof(SID_AND_ATTRIBUTES));
      ULONG need = entries;
      for (const Token::Group& g : token.groups) need += static_cast<ULONG>(g.sid.size());
      status = Answer(need, information, length, returnLength, [&](UCHAR* out) {
        auto* groups = reinterpret_cast<TOKEN_GROUPS*>(out);
        groups->GroupCount = static_cast<ULONG>(token.groups.size());
        UCHAR* sid = out + entries;
        for (size_t i = 0; i < token.groups.size(); ++i) {
          std::memcpy(sid, token.groups[i].sid.data(), token.groups[i].sid.size());
          groups->Groups[i].Sid = sid;
          groups->Groups[i].Attributes = token.groups[i].attributes;
          sid += token.groups[i].sid.size();
        }
      });
      break;
    }
    case TokenSessionId:
      status = Answer(sizeof(ULONG), information, length, returnLength,
                      [&](UCHAR* out) { std::memcpy(out, &token.sessionId, sizeof(ULONG)); });
      break;
    default:
      status = STATUS_INVALID_INFO_CLASS;
      break;
  }
  object->Dereference();
  return status;
}
