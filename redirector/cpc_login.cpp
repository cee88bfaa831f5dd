// Login scripting: the server's login and password prompts are watched in
// the received text and answered with the port's credentials before any
// port data flows.
#include <cstring>

#include "core/secure_wipe.h"
#include "redirector/cpc_connection.h"
#include "serial/connection_status.h"

void CPCConnection::FreeMatchers() {
  for (ULONG i = 0; i < kPromptSlots; ++i) {
    delete loginPrompts_[i];
    delete passwordPrompts_[i];
    delete loginPristine_[i];
    delete passwordPristine_[i];
    loginPrompts_[i] = passwordPrompts_[i] = loginPristine_[i] = passwordPristine_[i] = nullptr;
  }
}

void CPCConnection::RestartMatchers() {
  for (ULONG i = 0; i < kPromptSlots; ++i) {
    if (loginPrompts_[i] != nullptr && loginPristine_[i] != nullptr) *loginPrompts_[i] = *loginPristine_[i];
    if (passwordPrompts_[i] != nullptr && passwordPristine_[i] != nullptr) *passwordPrompts_[i] = *passwordPristine_[i];
  }
}

namespace {

// Splits list at '|' into matchers in the free slots; empty entries are
// skipped (they would match nothing sensible).
void AddPrompts(const char* list, PatternMatcher** slots, PatternMatcher** pristine, ULONG count) {
  if (list == nullptr) return;
  const char* p = list;
  for (;;) {
    const char* end = std::strchr(p, '|');
    ULONG length = static_cast<ULONG>(end != nullptr ? end - p : std::strlen(p));
    if (length > 0) {
      ULONG slot = 0;
      while (slot < count && slots[slot] != nullptr) ++slot;
      if (slot == count) return;
      slots[slot] = new PatternMatcher(p, length);
      if (slots[slot] != nullptr) {
        pristine[slot] = new PatternMatcher(p, length);
        if (pristine[slot] == nullptr) {
          delete slots[slot];
          slots[slot] = nullptr;
        }
      }
    }
    if (end == nullptr) return;
    p = end + 1;
  }
}

}  // namespace

void CPCConnection::SetPrompts(const char* loginList, const char* passwordList) {
  AddPrompts(loginList, loginPrompts_, loginPristine_, kPromptSlots);
  AddPrompts(passwordList, passwordPrompts_, passwordPristine_, kPromptSlots);
}

void CPCConnection::WipeCredentials() {
  SecureWipe(user_, sizeof(user_));
  SecureWipe(password_, sizeof(password_));
  SecureWipe(answer_, sizeof(answer_));
  answerLength_ = 0;
}

void CPCConnection::SetCredentials(const char* user, const char* password) {
  SecureWipe(user_, sizeof(user_));
  SecureWipe(password_, sizeof(password_));
  loginEnabled_ = false;
  if (user == nullptr || password == nullptr) return;
  std::strncpy(user_, user, kCredentialSize - 1);
  std::strncpy(password_, password, kCredentialSize - 1);
  loginEnabled_ = user_[0] != '\0' || password_[0] != '\0';
  if (!loginEnabled_) Log("No username and password specified");
}

void CPCConnection::SetTerminator(const char* text) {
  std::memset(terminator_, 0, sizeof(terminator_));
  if (text == nullptr || text[0] == '\0') {
    terminator_[0] = '\n';
    return;
  }
  std::strncpy(terminator_, text, kTerminatorSize - 1);
}

void CPCConnection::QueueAnswer(const char* text, ULONG length) {
  ULONG room = kAnswerSize - answerLength_;
  if (length > room) length = room;
  std::memcpy(answer_ + answerLength_, text, length);
  answerLength_ += length;
  FlushAnswer();
}

void CPCConnection::FlushAnswer() {
  while (answerLength_ > 0 && pipe_->IsConnected()) {
    int r = pipe_->Send(answer_, static_cast<USHORT>(answerLength_));
    if (r <= 0) break;
    ULONG sent = static_cast<ULONG>(r);
    std::memmove(answer_, answer_ + sent, answerLength_ - sent);
    answerLength_ -= sent;
    SecureWipe(answer_ + answerLength_, sent);
  }
}

void CPCConnection::ScanLoginPrompts(const UCHAR* bytes, ULONG count) {
  for (ULONG i = 0; i < count; ++i) {
    UCHAR b = bytes[i];
    bool matched = false;
    if (password_[0] != '\0') {
      for (ULONG s = 0; s < kPromptSlots && !matched; ++s) {
        if (passwordPrompts_[s] != nullptr && passwordPrompts_[s]->Feed(b)) {
          matched = true;
          ++answers_;
          Log("Sent password to server");
          QueueAnswer(password_, static_cast<ULONG>(std::strlen(password_)));
          if (timerTable != nullptr) {
            timerTable->SetTimer(this, &terminatorTimer_, kTerminatorDelay, 0);
            WakeTimerThread(this);
          }
        }
      }
    }
    if (!matched && user_[0] != '\0') {
      for (ULONG s = 0; s < kPromptSlots && !matched; ++s) {
        if (loginPrompts_[s] != nullptr && loginPrompts_[s]->Feed(b)) {
          matched = true;
          ++answers_;
          ++userPrompts_;
          Log("Sent username to server");
          QueueAnswer(user_, static_cast<ULONG>(std::strlen(user_)));
          ULONG cookie = (passwordPrompts_[0] != nullptr && password_[0] != '\0') ? 1 : 0;
          if (timerTable != nullptr) {
            timerTable->SetTimer(this, &terminatorTimer_, kTerminatorDelay, cookie);
            WakeTimerThread(this);
          }
        }
      }
    }
    if (!matched) continue;
    RestartMatchers();
    if (userPrompts_ > kMaxUserPrompts) {
      if (timerTable != nullptr) timerTable->CancelTimer(&terminatorTimer_);
      loggingIn_ = false;
      closeReason_ = kClosedPromptsAgain;
      pipe_->Close();
      OnDisconnected(0, SERVER_CREDENTIALS_REJECTED);
    }
    return;
  }
}
