// The registry editor's text format, read and written.
//
//   Windows Registry Editor Version 5.00
//
//   [HKEY_LOCAL_MACHINE\Software\Example]
//   @="the key's default value"
//   "Text"="with \"quotes\" and \\ backslashes"
//   "Number"=dword:0000002a
//   "Bytes"=hex:01,02,ff
//   "Path"=hex(2):25,00,00,00
//   "List"=hex(7):61,00,00,00,00,00
//
// Sections name keys below HKEY_LOCAL_MACHINE (\Registry\Machine). Values are
// "text" (REG_SZ), dword:xxxxxxxx (REG_DWORD), hex: (REG_BINARY) or
// hex(t): with the kind t in hex; long hex lists continue on the next line
// after a trailing backslash. Lines beginning with ';' are comments.
//
// Reading accepts UTF-8 (with or without a byte-order mark) and UTF-16LE with
// its byte-order mark, and CRLF or LF line ends. Writing produces UTF-8
// without a byte-order mark and LF line ends; a lone UTF-16 surrogate in a
// name or text is written as its three-byte generalised UTF-8 form, so that
// every name and text survives a write and a read. Texts that the quoted
// form cannot hold exactly (no terminating NUL, an inner NUL, a line break)
// are written as hex(1). Writing and reading back a written file gives the
// same bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/ke/ntdef.h"

namespace platform::reg {

struct FileValue {
  std::u16string name;  // empty: the default value (@)
  ULONG type = 0;
  std::vector<UCHAR> data;
  bool operator==(const FileValue&) const = default;
};

struct FileKey {
  std::vector<std::u16string> path;  // components below HKEY_LOCAL_MACHINE
  std::vector<FileValue> values;
  bool operator==(const FileKey&) const = default;
};

// The sections of a file, in file order.
struct FileContent {
  std::vector<FileKey> keys;
  bool operator==(const FileContent&) const = default;
};

// False with "<fileName>:<line>: <reason>" in *error for a malformed file.
bool ParseRegFile(std::string_view bytes, const std::string& fileName, FileContent* out, std::string* error);
// False with a reason in *error when a key or value name holds a line break,
// which the format cannot carry.
bool FormatRegFile(const FileContent& content, std::string* out, std::string* error);

}  // namespace platform::reg
