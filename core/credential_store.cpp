#include "core/credential_store.h"

#include <cstring>

#include "core/password_scramble.h"
#include "core/scramble_settings.h"
#include "core/secure_wipe.h"

namespace {

// Length of text, or max + 1 when it is longer than max.
SIZE_T BoundedLength(const char* text, SIZE_T max) {
  SIZE_T n = 0;
  while (n <= max && text[n] != '\0') ++n;
  return n;
}

// A slot's context text, read for one operation and wiped afterwards.
class Context {
 public:
  explicit Context(void (*read)(char (&)[kScrambleContextSize])) { read(text_); }
  ~Context() { SecureWipe(text_, sizeof(text_)); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  const char* Text() const { return text_; }

 private:
  char text_[kScrambleContextSize];
};

}  // namespace

// ---- CredentialSlot ------------------------------------------------------------

CredentialSlot::CredentialSlot() { Clear(); }

CredentialSlot::~CredentialSlot() { Clear(); }

void CredentialSlot::Clear() {
  SecureWipe(userName_, sizeof(userName_));
  SecureWipe(password_, sizeof(password_));
  SecureWipe(work_, sizeof(work_));
}

bool CredentialSlot::Set(const char* userName, const char* password, const char* context) {
  if (userName == nullptr) userName = "";
  if (password == nullptr) password = "";
  const SIZE_T userLength = BoundedLength(userName, kMaxLength);
  const SIZE_T passwordLength = BoundedLength(password, kMaxLength);
  if (userLength > kMaxLength || passwordLength > kMaxLength) return false;

  Clear();
  std::memcpy(userName_, userName, userLength);
  std::memcpy(password_, password, passwordLength);
  // Scrambled in place; never left in the clear.
  if (!ScramblePassword(context, userName_, password_)) {
    Clear();
    return false;
  }
  return true;
}

bool CredentialSlot::Get(char* userName, SIZE_T userSize, char* password, SIZE_T passwordSize,
                         const char* context) {
  if (userName == nullptr || password == nullptr) return false;
  const SIZE_T userLength = std::strlen(userName_);
  const SIZE_T passwordLength = std::strlen(password_) / 2;
  if (userSize < userLength + 1 || passwordSize < passwordLength + 1) return false;

  std::memcpy(work_, password_, sizeof(work_));
  if (!UnscramblePassword(context, userName_, work_)) {
    SecureWipe(work_, sizeof(work_));
    return false;
  }
  std::memset(userName, 0, userSize);
  std::memset(password, 0, passwordSize);
  std::memcpy(userName, userName_, userLength);
  SIZE_T clearLength = std::strlen(work_);
  if (clearLength > passwordSize - 1) clearLength = passwordSize - 1;
  std::memcpy(password, work_, clearLength);
  SecureWipe(work_, sizeof(work_));
  return true;
}

// ---- CredentialStore -----------------------------------------------------------

class CredentialStore::Guard {
 public:
  explicit Guard(MutexHolder mutex) : mutex_(mutex) { LockMutexObject(mutex_); }
  ~Guard() { UnlockMutexObject(mutex_); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  MutexHolder mutex_;
};

CredentialStore::CredentialStore() { CreateMutexObject(mutex_); }

CredentialStore::~CredentialStore() {
  windowsLogon_.Clear();
  prompted_.Clear();
  DestroyMutexObject(mutex_);
}

bool CredentialStore::SetWindowsLogon(const char* userName, const char* password) {
  Guard guard(mutex_);
  Context context(ReadWindowsLogonContext);
  return windowsLogon_.Set(userName, password, context.Text());
}

bool CredentialStore::SetPrompted(const char* userName, const char* password) {
  Guard guard(mutex_);
  Context context(ReadPromptedCredentialsContext);
  return prompted_.Set(userName, password, context.Text());
}

bool CredentialStore::GetWindowsLogon(char* userName, SIZE_T userSize, char* password, SIZE_T passwordSize) {
  Guard guard(mutex_);
  Context context(ReadWindowsLogonContext);
  return windowsLogon_.Get(userName, userSize, password, passwordSize, context.Text());
}

bool CredentialStore::GetPrompted(char* userName, SIZE_T userSize, char* password, SIZE_T passwordSize) {
  Guard guard(mutex_);
  Context context(ReadPromptedCredentialsContext);
  return prompted_.Get(userName, userSize, password, passwordSize, context.Text());
}

void CredentialStore::QueryPresence(bool* windowsLogon, bool* prompted) {
  Guard guard(mutex_);
  if (windowsLogon != nullptr) *windowsLogon = windowsLogon_.IsSet();
  if (prompted != nullptr) *prompted = prompted_.IsSet();
}

// ---- the driver's store --------------------------------------------------------

GlobalObject<CredentialStore> credentialStore;
namespace {
COMSTRAND_GLOBAL_ROW GlobalObjectRow credentialStoreRow(GlobalRow::credentialStore, [] { credentialStore.Build(); });
}  // namespace

bool SetStoredCredentials(bool selector, const char* userName, const char* password) {
  return selector ? credentialStore->SetWindowsLogon(userName, password)
                  : credentialStore->SetPrompted(userName, password);
}

void QueryStoredCredentials(bool* windowsLogon, bool* prompted) {
  credentialStore->QueryPresence(windowsLogon, prompted);
}

bool GetStoredCredentials(bool selector, char* userName, SIZE_T userSize, char* password, SIZE_T passwordSize) {
  return selector ? credentialStore->GetWindowsLogon(userName, userSize, password, passwordSize)
                  : credentialStore->GetPrompted(userName, userSize, password, passwordSize);
}
