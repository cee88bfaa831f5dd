// The credential prompt broker as a COM port sees it: a port whose open asks
// the user for a user name and password hands the broker a prompt, and
// withdraws it when the open ends first. The answer comes back through
// ZVSerialDevice::CredentialsResponse.
//
// This base is the broker with no prompter registered: Prompt answers
// STATUS_UNSUCCESSFUL (the port then opens without prompting) and there is
// never a prompt to withdraw. PASSIVE_LEVEL.
#pragma once

#include "platform/ke/ntdef.h"

class RealTimeCredentials {
 public:
  virtual ~RealTimeCredentials() = default;
  // STATUS_SUCCESS when the prompt was queued for the prompter.
  virtual NTSTATUS Prompt(LONG unit, ULONG64 requestId);
  // STATUS_SUCCESS, or STATUS_INVALID_PARAMETER when no such prompt is listed.
  virtual NTSTATUS CancelPrompt(LONG unit, ULONG64 requestId);
};
