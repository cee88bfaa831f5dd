// The credential store: the two credential pairs the driver remembers for
// login answers, `WindowsLogonCredentials` (the last Windows logon) and
// `PromptedCredentials` (what a user typed into a tool). Tools hand them in
// through the control device; the port sessions and auto-configuration read
// them back. Passwords are held only as scrambled hex text
// (password_scramble.h), each slot with its own context text (settings in
// scramble_settings.h); a clear password exists only in a slot's working
// area during a get, and in the caller's buffer.
// Everything here runs at PASSIVE_LEVEL.
#pragma once

#include "core/global_objects.h"
#include "core/sync.h"
#include "platform/ke/ntdef.h"

class CredentialSlot {
 public:
  static constexpr SIZE_T kUserNameSize = 64;   // at most 63 characters and a NUL
  static constexpr SIZE_T kPasswordSize = 128;  // hex text of at most 63 bytes and a NUL
  static constexpr SIZE_T kMaxLength = 63;

  CredentialSlot();
  ~CredentialSlot();
  CredentialSlot(const CredentialSlot&) = delete;
  CredentialSlot& operator=(const CredentialSlot&) = delete;

  // False, leaving the slot unchanged, when the user name or the password is
  // longer than 63 characters; false with the slot cleared when the
  // password cannot be scrambled. Null texts count as empty.
  bool Set(const char* userName, const char* password, const char* context);
  // False, with both buffers untouched, when a buffer is missing or cannot
  // hold its text and NUL, or the password cannot be unscrambled. Otherwise
  // both buffers are zeroed and filled; a slot never set gives two empty
  // texts.
  bool Get(char* userName, SIZE_T userSize, char* password, SIZE_T passwordSize, const char* context);
  bool IsSet() const { return userName_[0] != '\0' || password_[0] != '\0'; }
  // Wipes the slot.
  void Clear();

  // The stored form, for tests of the format.
  const char* ScrambledPassword() const { return password_; }

 private:
  char userName_[kUserNameSize];
  char password_[kPasswordSize];
  char work_[kPasswordSize];  // a password is unscrambled here; wiped after every use
};

class CredentialStore {
 public:
  CredentialStore();   // both slots empty; makes the mutex
  ~CredentialStore();  // wipes both slots; frees the mutex
  CredentialStore(const CredentialStore&) = delete;
  CredentialStore& operator=(const CredentialStore&) = delete;

  // Each under the store's mutex, with the slot's context text.
  bool SetWindowsLogon(const char* userName, const char* password);
  bool SetPrompted(const char* userName, const char* password);
  bool GetWindowsLogon(char* userName, SIZE_T userSize, char* password, SIZE_T passwordSize);
  bool GetPrompted(char* userName, SIZE_T userSize, char* password, SIZE_T passwordSize);
  // Whether each slot holds a user name or a password.
  void QueryPresence(bool* windowsLogon, bool* prompted);

 private:
  class Guard;

  CredentialSlot windowsLogon_;
  CredentialSlot prompted_;
  MutexHolder mutex_ = nullptr;
};

// The driver's store (a global object, built after the named heaps).
extern GlobalObject<CredentialStore> credentialStore;

// Entry points on credentialStore-> selector true: WindowsLogonCredentials,
// false: PromptedCredentials.
bool SetStoredCredentials(bool selector, const char* userName, const char* password);
void QueryStoredCredentials(bool* windowsLogon, bool* prompted);
bool GetStoredCredentials(bool selector, char* userName, SIZE_T userSize, char* password, SIZE_T passwordSize);
