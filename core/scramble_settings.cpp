#include "core/scramble_settings.h"

#include "core/registry_settings.h"

void ReadWindowsLogonContext(char (&context)[kScrambleContextSize]) {
  ReadGlobalString(kWindowsLogonContextValue, context, kScrambleContextSize, kDefaultWindowsLogonContext);
}

void ReadPromptedCredentialsContext(char (&context)[kScrambleContextSize]) {
  ReadGlobalString(kPromptedCredentialsContextValue, context, kScrambleContextSize,
                   kDefaultPromptedCredentialsContext);
}

void ReadProxyServerPasswordContext(char (&context)[kScrambleContextSize]) {
  ReadGlobalString(kProxyServerPasswordContextValue, context, kScrambleContextSize,
                   kDefaultProxyServerPasswordContext);
}

UCHAR ReadPasswordScrambleStart() {
  ULONG start = kDefaultPasswordScrambleStart;
  ReadGlobalDword(kPasswordScrambleStartValue, &start, kDefaultPasswordScrambleStart);
  return static_cast<UCHAR>(start);
}
