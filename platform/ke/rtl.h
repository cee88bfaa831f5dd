// Run-time library routines: counted strings, memory helpers, the kernel's
// random generator, bounded string formatting.
#pragma once

#include <cstdarg>
#include <cstring>

#include "platform/ke/ntdef.h"

struct UNICODE_STRING {
  USHORT Length;         // bytes, without a terminating NUL
  USHORT MaximumLength;  // bytes
  PWSTR Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;
using PCUNICODE_STRING = const UNICODE_STRING*;

struct ANSI_STRING {
  USHORT Length;
  USHORT MaximumLength;
  PCHAR Buffer;
};
using PANSI_STRING = ANSI_STRING*;
using STRING = ANSI_STRING;

inline void RtlZeroMemory(void* d, SIZE_T n) { std::memset(d, 0, n); }
inline void RtlFillMemory(void* d, SIZE_T n, UCHAR v) { std::memset(d, v, n); }
inline void RtlCopyMemory(void* d, const void* s, SIZE_T n) { std::memcpy(d, s, n); }
inline void RtlMoveMemory(void* d, const void* s, SIZE_T n) { std::memmove(d, s, n); }
SIZE_T RtlCompareMemory(const void* a, const void* b, SIZE_T n);  // bytes that match from the start

SIZE_T WideLength(PCWSTR s);  // characters up to the NUL
void RtlInitUnicodeString(PUNICODE_STRING dest, PCWSTR source);
void RtlInitAnsiString(PANSI_STRING dest, PCSTR source);
void RtlCopyUnicodeString(PUNICODE_STRING dest, PCUNICODE_STRING source);
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING dest, PCWSTR source);
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING dest, PCUNICODE_STRING source);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive);
LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive);
WCHAR RtlUpcaseUnicodeChar(WCHAR c);
NTSTATUS RtlIntegerToUnicodeString(ULONG value, ULONG base, PUNICODE_STRING string);
NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING string, ULONG base, ULONG* value);
// Allocating forms allocate from paged pool; free with the Free routines.
NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING dest, const ANSI_STRING* source, BOOLEAN allocate);
NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING dest, PCUNICODE_STRING source, BOOLEAN allocate);
void RtlFreeUnicodeString(PUNICODE_STRING s);
void RtlFreeAnsiString(PANSI_STRING s);

// The kernel's generator: a multiplicative congruential sequence on *seed.
ULONG RtlRandomEx(ULONG* seed);

// Bounded formatting and copying; the result always ends with a NUL inside
// the buffer. STATUS_BUFFER_OVERFLOW when the text was cut.
NTSTATUS RtlStringCbPrintfA(char* dest, SIZE_T bytes, const char* format, ...) __attribute__((format(printf, 3, 4)));
NTSTATUS RtlStringCbVPrintfA(char* dest, SIZE_T bytes, const char* format, va_list args);
NTSTATUS RtlStringCbCopyA(char* dest, SIZE_T bytes, const char* source);
NTSTATUS RtlStringCbCatA(char* dest, SIZE_T bytes, const char* source);
NTSTATUS RtlStringCbLengthA(const char* s, SIZE_T maxBytes, SIZE_T* length);

// Narrow UTF-8 <-> UTF-16 helpers for the platform's own use (file names,
// registry files); the driver's code converts as its Parts say.
#include <string>
std::u16string Utf8ToUtf16(const std::string& s);
std::string Utf16ToUtf8(const std::u16string& s);
