// Reading the machine's TCP/IP settings from the registry: the keys under
// \Registry\Machine\System\CurrentControlSet\Services (Tcpip\Parameters and
// its Interfaces subkeys) and their text values. PASSIVE_LEVEL only.
#pragma once

#include "platform/ke/ntdef.h"

// \Registry\Machine\System\CurrentControlSet\Services
extern const char* const servicesKeyPath;

// Opens path (narrow; relative to the services key unless it starts with a
// backslash) for KEY_READ, case-insensitive. Null when it does not open.
HANDLE OpenSettingsKey(const char* path, HANDLE root = nullptr);
void CloseSettingsKey(HANDLE key);

// Reads a REG_SZ, REG_EXPAND_SZ or REG_MULTI_SZ value as 8-bit text (each
// character cut to its low 8 bits) into out (size bytes, NUL included). A
// multi-string's strings are joined with ',' unless firstOnly. False when the
// value is missing, of another type, or empty.
bool ReadSettingsText(HANDLE key, const char* name, char* out, ULONG size, bool firstOnly = false);

// The name of the index-th subkey of key (narrow), or false when there is
// none.
bool EnumerateSettingsKey(HANDLE key, ULONG index, char* out, ULONG size);
