// Settings of the password scramble: the context texts of the two remembered
// credential pairs and of the proxy password, and the chaining start value.
// Each is a global value whose default is the value the scramble has always
// used, so passwords stored by the tools keep decoding; a site may set its
// own values (and must then give the tools the same ones).
// Every reader runs at PASSIVE_LEVEL (registry access).
#pragma once

#include "platform/ke/ntdef.h"

// Global value names.
inline constexpr char kWindowsLogonContextValue[] = "WindowsLogonContext";
inline constexpr char kPromptedCredentialsContextValue[] = "PromptedCredentialsContext";
inline constexpr char kProxyServerPasswordContextValue[] = "ProxyServerPasswordContext";
inline constexpr char kPasswordScrambleStartValue[] = "PasswordScrambleStart";

// Defaults: the built-in values (54 characters, 16 characters, five letters).
inline constexpr char kDefaultWindowsLogonContext[] = "Comstrand remembers the last Windows logon of the user";
inline constexpr char kDefaultPromptedCredentialsContext[] = "Comstrand prompt";
inline constexpr char kDefaultProxyServerPasswordContext[] = "Proxy";
inline constexpr ULONG kDefaultPasswordScrambleStart = 0xA7;

// Room for a context text read from the registry, NUL included.
inline constexpr ULONG kScrambleContextSize = 128;

void ReadWindowsLogonContext(char (&context)[kScrambleContextSize]);
void ReadPromptedCredentialsContext(char (&context)[kScrambleContextSize]);
void ReadProxyServerPasswordContext(char (&context)[kScrambleContextSize]);
// The low byte of `PasswordScrambleStart`.
UCHAR ReadPasswordScrambleStart();
