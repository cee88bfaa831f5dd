// The password scramble: passwords kept in memory by the credential store,
// and those that the tools store in the registry (per-port `Password`,
// global `ProxyServerPassword`), are held as lowercase hex text built from
// the password, a context text and the user name. The key stream is made
// for each call from the "Registry" heap and wiped before it is freed.
// PASSIVE_LEVEL (reads the start value from the registry).
#pragma once

// Replaces the NUL-terminated password in buffer by its hex text; buffer
// must hold 2 x length + 1 bytes. An empty password stays empty (true).
// False, with buffer unchanged, when the key stream cannot be allocated.
bool ScramblePassword(const char* context, const char* userName, char* buffer);

// Replaces the hex text in buffer by the password it stands for, in place
// (half as long). An empty text stays empty (true). A final single digit,
// and everything from the first pair that is not two lowercase hex digits,
// is ignored. False, with buffer unchanged, when the key stream cannot be
// allocated.
bool UnscramblePassword(const char* context, const char* userName, char* buffer);
