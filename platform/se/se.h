// The security stand-in, as the driver sees it: security identifiers, the
// access token of the calling thread (when it acts for a client) or of the
// process, and the Zw routines that open and query tokens.
//
// The process token is the system's: the local system account, holding the
// Administrators group. A thread has a token of its own only while it acts
// for a client (platform/se/token.h sets one).
#pragma once

#include "platform/ke/ntdef.h"
#include "platform/ke/object_attributes.h"

// ---- security identifiers -----------------------------------------------------
struct SID_IDENTIFIER_AUTHORITY {
  UCHAR Value[6];
};
using PSID_IDENTIFIER_AUTHORITY = SID_IDENTIFIER_AUTHORITY*;

// Revision, the count of sub-authorities, the 48-bit authority, then the
// sub-authorities (as many as counted).
struct SID {
  UCHAR Revision;
  UCHAR SubAuthorityCount;
  SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
  ULONG SubAuthority[1];
};
using PSID = PVOID;
using PULONG = ULONG*;

constexpr UCHAR SID_REVISION = 1;
constexpr UCHAR SID_MAX_SUB_AUTHORITIES = 15;

constexpr SID_IDENTIFIER_AUTHORITY SECURITY_WORLD_SID_AUTHORITY = {{0, 0, 0, 0, 0, 1}};
constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NT_AUTHORITY = {{0, 0, 0, 0, 0, 5}};
constexpr ULONG SECURITY_WORLD_RID = 0;
constexpr ULONG SECURITY_AUTHENTICATED_USER_RID = 11;
constexpr ULONG SECURITY_LOCAL_SYSTEM_RID = 18;
constexpr ULONG SECURITY_BUILTIN_DOMAIN_RID = 32;
constexpr ULONG DOMAIN_ALIAS_RID_ADMINS = 544;
constexpr ULONG DOMAIN_ALIAS_RID_USERS = 545;

// Bytes of a SID with that many sub-authorities.
ULONG RtlLengthRequiredSid(ULONG subAuthorityCount);
NTSTATUS RtlInitializeSid(PSID sid, const SID_IDENTIFIER_AUTHORITY* authority, UCHAR subAuthorityCount);
PULONG RtlSubAuthoritySid(PSID sid, ULONG index);
// Revision 1 and at most 15 sub-authorities.
BOOLEAN RtlValidSid(PSID sid);
BOOLEAN RtlEqualSid(PSID a, PSID b);
ULONG RtlLengthSid(PSID sid);
NTSTATUS RtlCopySid(ULONG destinationLength, PSID destination, PSID source);

// ---- tokens -------------------------------------------------------------------
constexpr ULONG SE_GROUP_MANDATORY = 0x00000001;
constexpr ULONG SE_GROUP_ENABLED_BY_DEFAULT = 0x00000002;
constexpr ULONG SE_GROUP_ENABLED = 0x00000004;
constexpr ULONG SE_GROUP_OWNER = 0x00000008;
constexpr ULONG SE_GROUP_USE_FOR_DENY_ONLY = 0x00000010;
constexpr ULONG SE_GROUP_INTEGRITY = 0x00000020;
constexpr ULONG SE_GROUP_INTEGRITY_ENABLED = 0x00000040;
constexpr ULONG SE_GROUP_RESOURCE = 0x20000000;
constexpr ULONG SE_GROUP_LOGON_ID = 0xC0000000;

struct SID_AND_ATTRIBUTES {
  PSID Sid;
  ULONG Attributes;
};

struct TOKEN_USER {
  SID_AND_ATTRIBUTES User;
};

// GroupCount entries; the SIDs they point to follow in the same buffer.
struct TOKEN_GROUPS {
  ULONG GroupCount;
  SID_AND_ATTRIBUTES Groups[1];
};
using PTOKEN_GROUPS = TOKEN_GROUPS*;

enum TOKEN_INFORMATION_CLASS {
  TokenUser = 1,
  TokenGroups = 2,
  TokenSessionId = 12,  // ULONG: the Terminal Services session
};

constexpr ACCESS_MASK TOKEN_QUERY = 0x0008;

// The pseudo handles of the calling process and thread.
inline HANDLE NtCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)); }
inline HANDLE NtCurrentThread() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2)); }
inline HANDLE ZwCurrentProcess() { return NtCurrentProcess(); }
inline HANDLE ZwCurrentThread() { return NtCurrentThread(); }

// STATUS_NO_TOKEN when the thread acts with the process's token. Only the
// calling thread's pseudo handle is accepted. Close the handle with ZwClose.
NTSTATUS ZwOpenThreadTokenEx(HANDLE thread, ACCESS_MASK desiredAccess, BOOLEAN openAsSelf, ULONG handleAttributes,
                             HANDLE* token);
NTSTATUS ZwOpenProcessTokenEx(HANDLE process, ACCESS_MASK desiredAccess, ULONG handleAttributes, HANDLE* token);
// A buffer shorter than the answer gives STATUS_BUFFER_TOO_SMALL with
// *returnLength set to the size needed.
NTSTATUS ZwQueryInformationToken(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, PVOID information, ULONG length,
                                 ULONG* returnLength);
