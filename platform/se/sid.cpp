// Security identifiers: their layout, comparison and text form.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/se/se.h"
#include "platform/se/token.h"

namespace {
constexpr ULONG kSidHeader = 8;  // revision, count, authority
}

ULONG RtlLengthRequiredSid(ULONG subAuthorityCount) { return kSidHeader + 4 * subAuthorityCount; }

NTSTATUS RtlInitializeSid(PSID sid, const SID_IDENTIFIER_AUTHORITY* authority, UCHAR subAuthorityCount) {
  if (sid == nullptr || authority == nullptr || subAuthorityCount > SID_MAX_SUB_AUTHORITIES)
    return STATUS_INVALID_PARAMETER;
  auto* s = static_cast<SID*>(sid);
  s->Revision = SID_REVISION;
  s->SubAuthorityCount = subAuthorityCount;
  s->IdentifierAuthority = *authority;
  return STATUS_SUCCESS;
}

PULONG RtlSubAuthoritySid(PSID sid, ULONG index) {
  return reinterpret_cast<PULONG>(static_cast<UCHAR*>(sid) + kSidHeader + 4 * index);
}

BOOLEAN RtlValidSid(PSID sid) {
  if (sid == nullptr) return FALSE;
  auto* s = static_cast<const SID*>(sid);
  return s->Revision == SID_REVISION && s->SubAuthorityCount <= SID_MAX_SUB_AUTHORITIES ? TRUE : FALSE;
}

ULONG RtlLengthSid(PSID sid) { return RtlLengthRequiredSid(static_cast<const SID*>(sid)->SubAuthorityCount); }

BOOLEAN RtlEqualSid(PSID a, PSID b) {
  if (!RtlValidSid(a) || !RtlValidSid(b)) return FALSE;
  ULONG length = RtlLengthSid(a);
  return length == RtlLengthSid(b) && std::memcmp(a, b, length) == 0 ? TRUE : FALSE;
}

NTSTATUS RtlCopySid(ULONG destinationLength, PSID destination, PSID source) {
  ULONG length = RtlLengthSid(source);
  if (destinationLength < length) return STATUS_BUFFER_TOO_SMALL;
  std::memmove(destination, source, length);
  return STATUS_SUCCESS;
}

namespace platform::se {

bool SidFromText(std::string_view text, std::vector<UCHAR>* sid) {
  if (text.substr(0, 2) != "S-" && text.substr(0, 2) != "s-") return false;
  std::vector<unsigned long long> parts;
  size_t at = 2;
  while (at <= text.size()) {
    size_t end = text.find('-', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(at, end - at);
    if (part.empty() || part.size() > 15) return false;
    unsigned long long value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    parts.push_back(value);
    at = end + 1;
  }
  // revision, authority, then 0 to 15 sub-authorities
  if (parts.size() < 2 || parts.size() > 2u + SID_MAX_SUB_AUTHORITIES || parts[0] != SID_REVISION) return false;
  if (parts[1] > 0xFFFFFFFFFFFFull) return false;
  UCHAR count = static_cast<UCHAR>(parts.size() - 2);
  sid->assign(RtlLengthRequiredSid(count), 0);
  SID_IDENTIFIER_AUTHORITY authority;
  for (int i = 0; i < 6; ++i) authority.Value[i] = static_cast<UCHAR>(parts[1] >> (8 * (5 - i)));
  RtlInitializeSid(sid->data(), &authority, count);
  for (UCHAR i = 0; i < count; ++i) {
    if (parts[2 + i] > 0xFFFFFFFFull) return false;
    ULONG v = static_cast<ULONG>(parts[2 + i]);
    std::memcpy(RtlSubAuthoritySid(sid->data(), i), &v, 4);
  }
  return true;
}

std::string SidToText(PSID sid) {
  if (!RtlValidSid(sid)) return {};
  auto* s = static_cast<const SID*>(sid);
  unsigned long long authority = 0;
  for (UCHAR b : s->IdentifierAuthority.Value) authority = authority << 8 | b;
  std::string text("S-1-");
  text += std::to_string(authority);
  for (UCHAR i = 0; i < s->SubAuthorityCount; ++i) {
    ULONG v;
    std::memcpy(&v, RtlSubAuthoritySid(sid, i), 4);
    text += '-';
    text += std::to_string(v);
  }
  return text;
}

}  // namespace platform::se
