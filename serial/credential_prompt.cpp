#include "serial/credential_prompt.h"

NTSTATUS RealTimeCredentials::Prompt(LONG, ULONG64) { return STATUS_UNSUCCESSFUL; }

NTSTATUS RealTimeCredentials::CancelPrompt(LONG, ULONG64) { return STATUS_INVALID_PARAMETER; }
