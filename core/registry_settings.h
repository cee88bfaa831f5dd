// Where the settings live and the routines through which every component
// reads, writes and deletes them: the global key, one key per COM port under
// the ports key, and (under the driver's service key) Devices\CSSerial with
// one subkey per port unit.
//
// Names, texts and port names are narrow strings. A narrow text is widened
// byte by byte with sign extension (0x80-0xFF become 0xFF80-0xFFFF) and
// narrowed back by keeping the low byte, so a text written and read back
// comes back byte for byte. Texts are stored as REG_SZ, numbers read as
// REG_DWORD; nothing here writes a number. Each call opens and closes its own
// key handle and takes its temporary buffers from registryHeap; nothing is
// cached.
//
// All routines run at PASSIVE_LEVEL only.
#pragma once

#include "platform/ke/ntdef.h"

// \Registry\Machine\Software\WOW6432Node\Zorvane\Comstrand\4.0
extern const WCHAR* const globalKeyPath;
// \Registry\Machine\Software\WOW6432Node\Zorvane\Comstrand\Ports; a port's
// key is this path, a backslash and the port's name ("COM3").
extern const WCHAR* const portsKeyPath;

// True with *value = the stored number when a REG_DWORD of that name exists;
// otherwise *value = defaultValue and false.
bool ReadGlobalDword(const char* name, ULONG* value, ULONG defaultValue);
// Reads a REG_SZ into destination, a buffer of size bytes (its NUL included):
// true with the text, cut to size - 1 characters; a missing key or value, a
// value of another kind or one too long for the buffer (more than size
// characters) gives the default, cut the same way, and false. Size 0 writes
// nothing and gives false. A null default counts as empty.
bool ReadGlobalString(const char* name, char* destination, ULONG size, const char* defaultValue);
// Writes a REG_SZ, creating the global key when it is missing (its parent
// must exist). True when the value was set.
bool WriteGlobalString(const char* name, const char* text);
// True when a value was deleted. Creates the key when it is missing.
bool DeleteGlobalValue(const char* name);

// The same four on the key of the named port.
bool ReadPortDword(const char* portName, const char* name, ULONG* value, ULONG defaultValue);
bool ReadPortString(const char* portName, const char* name, char* destination, ULONG size,
                    const char* defaultValue);
bool WritePortString(const char* portName, const char* name, const char* text);
bool DeletePortValue(const char* portName, const char* name);
