// Counted strings, memory helpers, random numbers and bounded formatting.
#include "platform/ke/rtl.h"

#include <cstdio>

#include "platform/ke/ke.h"
#include "platform/ke/pool.h"

namespace {
constexpr ULONG kStringTag = PoolTag("Strg");
}

SIZE_T RtlCompareMemory(const void* a, const void* b, SIZE_T n) {
  auto* x = static_cast<const UCHAR*>(a);
  auto* y = static_cast<const UCHAR*>(b);
  SIZE_T i = 0;
  while (i < n && x[i] == y[i]) ++i;
  return i;
}

SIZE_T WideLength(PCWSTR s) {
  SIZE_T n = 0;
  if (s)
    while (s[n]) ++n;
  return n;
}

void RtlInitUnicodeString(PUNICODE_STRING dest, PCWSTR source) {
  SIZE_T n = WideLength(source);
  if (n > 0x7FFE) n = 0x7FFE;
  dest->Buffer = const_cast<PWSTR>(source);
  dest->Length = static_cast<USHORT>(n * 2);
  dest->MaximumLength = source ? static_cast<USHORT>(n * 2 + 2) : 0;
}

void RtlInitAnsiString(PANSI_STRING dest, PCSTR source) {
  SIZE_T n = source ? std::strlen(source) : 0;
  if (n > 0xFFFE) n = 0xFFFE;
  dest->Buffer = const_cast<PCHAR>(source);
  dest->Length = static_cast<USHORT>(n);
  dest->MaximumLength = source ? static_cast<USHORT>(n + 1) : 0;
}

void RtlCopyUnicodeString(PUNICODE_STRING dest, PCUNICODE_STRING source) {
  if (!source) {
    dest->Length = 0;
    return;
  }
  USHORT n = source->Length < dest->MaximumLength ? source->Length : dest->MaximumLength;
  std::memmove(dest->Buffer, source->Buffer, n);
  dest->Length = n;
  if (n + 2 <= dest->MaximumLength) dest->Buffer[n / 2] = 0;
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING dest, PCWSTR source) {
  UNICODE_STRING s;
  RtlInitUnicodeString(&s, source);
  return RtlAppendUnicodeStringToString(dest, &s);
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING dest, PCUNICODE_STRING source) {
  if (!source || source->Length == 0) return STATUS_SUCCESS;
  if (static_cast<ULONG>(dest->Length) + source->Length > dest->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
  std::memmove(reinterpret_cast<UCHAR*>(dest->Buffer) + dest->Length, source->Buffer, source->Length);
  dest->Length = static_cast<USHORT>(dest->Length + source->Length);
  if (dest->Length + 2 <= dest->MaximumLength) dest->Buffer[dest->Length / 2] = 0;
  return STATUS_SUCCESS;
}

WCHAR RtlUpcaseUnicodeChar(WCHAR c) {
  if (c >= u'a' && c <= u'z') return static_cast<WCHAR>(c - 32);
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<WCHAR>(c - 32);
  return c;
}

LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive) {
  SIZE_T na = a->Length / 2, nb = b->Length / 2;
  for (SIZE_T i = 0; i < na && i < nb; ++i) {
    WCHAR x = a->Buffer[i], y = b->Buffer[i];
    if (caseInsensitive) {
      x = RtlUpcaseUnicodeChar(x);
      y = RtlUpcaseUnicodeChar(y);
    }
    if (x != y) return static_cast<LONG>(x) - static_cast<LONG>(y);
  }
  return static_cast<LONG>(na) - static_cast<LONG>(nb);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive) {
  return a->Length == b->Length && RtlCompareUnicodeString(a, b, caseInsensitive) == 0 ? TRUE : FALSE;
}

NTSTATUS RtlIntegerToUnicodeString(ULONG value, ULONG base, PUNICODE_STRING string) {
  if (base == 0) base = 10;
  if (base != 2 && base != 8 && base != 10 && base != 16) return STATUS_INVALID_PARAMETER;
  char digits[40];
  int n = 0;
  do {
    ULONG d = value % base;
    digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'A' + d - 10);
    value /= base;
  } while (value);
  if (static_cast<ULONG>(n) * 2 > string->MaximumLength) return STATUS_BUFFER_OVERFLOW;
  for (int i = 0; i < n; ++i) string->Buffer[i] = static_cast<WCHAR>(digits[n - 1 - i]);
  string->Length = static_cast<USHORT>(n * 2);
  if (string->Length + 2 <= string->MaximumLength) string->Buffer[n] = 0;
  return STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING string, ULONG base, ULONG* value) {
  SIZE_T n = string->Length / 2, i = 0;
  while (i < n && (string->Buffer[i] == u' ' || string->Buffer[i] == u'\t')) ++i;
  bool negative = false;
  if (i < n && (string->Buffer[i] == u'-' || string->Buffer[i] == u'+')) negative = string->Buffer[i++] == u'-';
  if (base == 0) {
    base = 10;
    if (i + 1 < n && string->Buffer[i] == u'0') {
      WCHAR p = string->Buffer[i + 1];
      if (p == u'x') base = 16, i += 2;
      else if (p == u'o') base = 8, i += 2;
      else if (p == u'b') base = 2, i += 2;
    }
  } else if (base != 2 && base != 8 && base != 10 && base != 16) {
    return STATUS_INVALID_PARAMETER;
  }
  ULONG result = 0;
  for (; i < n; ++i) {
    WCHAR c = string->Buffer[i];
    ULONG d;
    if (c >= u'0' && c <= u'9') d = c - u'0';
    else if (c >= u'a' && c <= u'f') d = c - u'a' + 10;
    else if (c >= u'A' && c <= u'F') d = c - u'A' + 10;
    else break;
    if (d >= base) break;
    result = result * base + d;
  }
  *value = negative ? 0u - result : result;
  return STATUS_SUCCESS;
}

NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING dest, const ANSI_STRING* source, BOOLEAN allocate) {
  ULONG bytes = static_cast<ULONG>(source->Length) * 2;
  if (bytes + 2 > 0xFFFF) return STATUS_INVALID_PARAMETER;
  if (allocate) {
    dest->Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes + 2, kStringTag));
    if (!dest->Buffer) return STATUS_NO_MEMORY;
    dest->MaximumLength = static_cast<USHORT>(bytes + 2);
  } else if (bytes > dest->MaximumLength) {
    return STATUS_BUFFER_OVERFLOW;
  }
  for (USHORT i = 0; i < source->Length; ++i) dest->Buffer[i] = static_cast<UCHAR>(source->Buffer[i]);
  dest->Length = static_cast<USHORT>(bytes);
  if (bytes + 2 <= dest->MaximumLength) dest->Buffer[source->Length] = 0;
  return STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING dest, PCUNICODE_STRING source, BOOLEAN allocate) {
  USHORT n = static_cast<USHORT>(source->Length / 2);
  if (allocate) {
    dest->Buffer = static_cast<PCHAR>(ExAllocatePoolWithTag(PagedPool, n + 1u, kStringTag));
    if (!dest->Buffer) return STATUS_NO_MEMORY;
    dest->MaximumLength = static_cast<USHORT>(n + 1);
  } else if (n > dest->MaximumLength) {
    return STATUS_BUFFER_OVERFLOW;
  }
  for (USHORT i = 0; i < n; ++i) {
    WCHAR c = source->Buffer[i];
    dest->Buffer[i] = c < 0x100 ? static_cast<char>(c) : '?';
  }
  dest->Length = n;
  if (n + 1 <= dest->MaximumLength) dest->Buffer[n] = 0;
  return STATUS_SUCCESS;
}

void RtlFreeUnicodeString(PUNICODE_STRING s) {
  if (s->Buffer) ExFreePoolWithTag(s->Buffer, kStringTag);
  s->Buffer = nullptr;
  s->Length = s->MaximumLength = 0;
}

void RtlFreeAnsiString(PANSI_STRING s) {
  if (s->Buffer) ExFreePoolWithTag(s->Buffer, kStringTag);
  s->Buffer = nullptr;
  s->Length = s->MaximumLength = 0;
}

ULONG RtlRandomEx(ULONG* seed) {
  // Park-Miller style multiplicative congruential generator modulo 2^31 - 1.
  ULONGLONG next = (static_cast<ULONGLONG>(*seed % 0x7FFFFFFFu) * 16807u) % 0x7FFFFFFFu;
  if (next == 0) next = 0x2545F491u % 0x7FFFFFFFu;
  *seed = static_cast<ULONG>(next);
  return *seed;
}

NTSTATUS RtlStringCbVPrintfA(char* dest, SIZE_T bytes, const char* format, va_list args) {
  if (!dest || bytes == 0) return STATUS_INVALID_PARAMETER;
  int n = std::vsnprintf(dest, bytes, format, args);
  if (n < 0) {
    dest[0] = 0;
    return STATUS_INVALID_PARAMETER;
  }
  return static_cast<SIZE_T>(n) >= bytes ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS RtlStringCbPrintfA(char* dest, SIZE_T bytes, const char* format, ...) {
  va_list args;
  va_start(args, format);
  NTSTATUS s = RtlStringCbVPrintfA(dest, bytes, format, args);
  va_end(args);
  return s;
}

NTSTATUS RtlStringCbCopyA(char* dest, SIZE_T bytes, const char* source) {
  if (!dest || bytes == 0) return STATUS_INVALID_PARAMETER;
  SIZE_T i = 0;
  for (; i + 1 < bytes && source[i]; ++i) dest[i] = source[i];
  dest[i] = 0;
  return source[i] ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS RtlStringCbCatA(char* dest, SIZE_T bytes, const char* source) {
  if (!dest || bytes == 0) return STATUS_INVALID_PARAMETER;
  SIZE_T used = 0;
  while (used < bytes && dest[used]) ++used;
  if (used == bytes) return STATUS_INVALID_PARAMETER;
  return RtlStringCbCopyA(dest + used, bytes - used, source);
}

NTSTATUS RtlStringCbLengthA(const char* s, SIZE_T maxBytes, SIZE_T* length) {
  if (!s) return STATUS_INVALID_PARAMETER;
  SIZE_T n = 0;
  while (n < maxBytes && s[n]) ++n;
  if (n == maxBytes) return STATUS_INVALID_PARAMETER;
  if (length) *length = n;
  return STATUS_SUCCESS;
}

std::u16string Utf8ToUtf16(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    size_t len;
    if (c < 0x80) cp = c, len = 1;
    else if ((c >> 5) == 6) cp = c & 0x1F, len = 2;
    else if ((c >> 4) == 14) cp = c & 0x0F, len = 3;
    else if ((c >> 3) == 30) cp = c & 0x07, len = 4;
    else cp = 0xFFFD, len = 1;
    if (len > 1) {
      if (i + len > s.size()) {
        cp = 0xFFFD;
        len = s.size() - i;
      } else {
        for (size_t k = 1; k < len; ++k) {
          unsigned char cc = static_cast<unsigned char>(s[i + k]);
          if ((cc >> 6) != 2) {
            cp = 0xFFFD;
            len = k;
            break;
          }
          cp = (cp << 6) | (cc & 0x3F);
        }
      }
    }
    i += len;
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp > 0x10FFFF ? 0xFFFD : cp));
    }
  }
  return out;
}

std::string Utf16ToUtf8(const std::u16string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}
