// Reading and writing the registry editor's text format.
#include "platform/reg/reg_file.h"

#include <cstdio>

namespace platform::reg {
namespace {

constexpr std::u16string_view kHeader = u"Windows Registry Editor Version 5.00";
constexpr std::u16string_view kMachine = u"HKEY_LOCAL_MACHINE";
constexpr ULONG kWrapColumn = 77;

// ---- text encodings ------------------------------------------------------------

SIZE_T LineOf(std::string_view bytes, SIZE_T offset) {
  SIZE_T line = 1;
  for (SIZE_T i = 0; i < offset && i < bytes.size(); ++i)
    if (bytes[i] == '\n') ++line;
  return line;
}

// UTF-8, also taking a lone surrogate in its three-byte form. False with the
// offset of the first bad byte.
bool DecodeUtf8(std::string_view bytes, SIZE_T start, std::u16string* out, SIZE_T* bad) {
  auto byte = [&](SIZE_T i) { return static_cast<UCHAR>(bytes[i]); };
  SIZE_T i = start;
  while (i < bytes.size()) {
    UCHAR b = byte(i);
    if (b < 0x80) {
      out->push_back(b);
      ++i;
      continue;
    }
    SIZE_T n;
    ULONG cp;
    UCHAR lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      n = 2;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 3;
      cp = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 4;
      cp = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      *bad = i;
      return false;
    }
    if (i + n > bytes.size()) {
      *bad = i;
      return false;
    }
    for (SIZE_T k = 1; k < n; ++k) {
      UCHAR c = byte(i + k);
      UCHAR min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
      if (c < min || c > max) {
        *bad = i;
        return false;
      }
      cp = cp << 6 | (c & 0x3F);
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out->push_back(static_cast<WCHAR>(0xD800 + (cp >> 10)));
      out->push_back(static_cast<WCHAR>(0xDC00 + (cp & 0x3FF)));
    } else {
      out->push_back(static_cast<WCHAR>(cp));
    }
    i += n;
  }
  return true;
}

bool DecodeText(std::string_view bytes, std::u16string* text, SIZE_T* badLine, std::string* reason) {
  if (bytes.size() >= 2 && static_cast<UCHAR>(bytes[0]) == 0xFF && static_cast<UCHAR>(bytes[1]) == 0xFE) {
    for (SIZE_T i = 2; i + 1 < bytes.size(); i += 2)
      text->push_back(static_cast<WCHAR>(static_cast<UCHAR>(bytes[i]) | static_cast<UCHAR>(bytes[i + 1]) << 8));
    if (bytes.size() % 2 == 0) return true;
    *badLine = 1;
    for (WCHAR c : *text)
      if (c == u'\n') ++*badLine;
    *reason = "UTF-16 text ends in half a character";
    return false;
  }
  SIZE_T start = 0;
  if (bytes.size() >= 3 && static_cast<UCHAR>(bytes[0]) == 0xEF && static_cast<UCHAR>(bytes[1]) == 0xBB &&
      static_cast<UCHAR>(bytes[2]) == 0xBF)
    start = 3;
  SIZE_T bad = 0;
  if (!DecodeUtf8(bytes, start, text, &bad)) {
    *badLine = LineOf(bytes, bad);
    *reason = "not valid UTF-8 text";
    return false;
  }
  return true;
}

void EncodeUtf8(std::u16string_view text, std::string* out) {
  for (SIZE_T i = 0; i < text.size(); ++i) {
    ULONG cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xC0 | cp >> 6));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | cp >> 12));
      out->push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | cp >> 18));
      out->push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
}

// ---- parsing -----------------------------------------------------------------------

bool IsBlank(WCHAR c) { return c == u' ' || c == u'\t'; }

std::u16string_view Trim(std::u16string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

WCHAR Upper(WCHAR c) { return c >= u'a' && c <= u'z' ? static_cast<WCHAR>(c - 32) : c; }

bool StartsWithNoCase(std::u16string_view s, std::u16string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (SIZE_T i = 0; i < prefix.size(); ++i)
    if (Upper(s[i]) != Upper(prefix[i])) return false;
  return true;
}

int HexDigit(WCHAR c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// 1 to maxDigits hex digits making up all of s.
bool ParseHexNumber(std::u16string_view s, SIZE_T maxDigits, ULONG* value) {
  if (s.empty() || s.size() > maxDigits) return false;
  ULONG v = 0;
  for (WCHAR c : s) {
    int d = HexDigit(c);
    if (d < 0) return false;
    v = v << 4 | static_cast<ULONG>(d);
  }
  *value = v;
  return true;
}

class Parser {
 public:
  Parser(const std::string& fileName, FileContent* out) : fileName_(fileName), out_(out) {}

  bool Run(std::u16string_view text, std::string* error);

 private:
  bool Fail(SIZE_T line, const std::string& reason) {
    error_ = fileName_ + ":" + std::to_string(line) + ": " + reason;
    return false;
  }
  bool Section(SIZE_T line, std::u16string_view t);
  bool ValueLine(SIZE_T line, std::u16string_view t);
  // Reads a quoted text starting at s[0] == '"'; s is left after the closing quote.
  bool Quoted(SIZE_T line, std::u16string_view& s, std::u16string* out);
  bool HexList(SIZE_T line, std::u16string_view s, std::vector<UCHAR>* out);

  const std::string& fileName_;
  FileContent* out_;
  std::string error_;
  bool inSection_ = false;
};

bool Parser::Run(std::u16string_view text, std::string* error) {
  std::vector<std::u16string_view> lines;
  for (;;) {
    SIZE_T nl = text.find(u'\n');
    std::u16string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == u'\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::u16string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  bool ok = true;
  if (Trim(lines[0]) != kHeader) {
    ok = Fail(1, "not a registry file: the first line must be \"Windows Registry Editor Version 5.00\"");
  }
  for (SIZE_T i = 1; ok && i < lines.size(); ++i) {
    SIZE_T number = i + 1;
    std::u16string_view t = Trim(lines[i]);
    if (t.empty() || t.front() == u';') continue;
    if (t.front() == u'[') {
      ok = Section(number, t);
      continue;
    }
    std::u16string joined;
    if (t.back() == u'\\') {
      joined.assign(t.substr(0, t.size() - 1));
      for (;;) {
        if (++i >= lines.size()) {
          ok = Fail(number, "the last line ends with a continuation backslash");
          break;
        }
        std::u16string_view next = Trim(lines[i]);
        if (!next.empty() && next.back() == u'\\') {
          joined.append(next.substr(0, next.size() - 1));
        } else {
          joined.append(next);
          break;
        }
      }
      if (!ok) break;
      t = joined;
    }
    ok = ValueLine(number, t);
  }
  if (!ok && error) *error = error_;
  return ok;
}

bool Parser::Section(SIZE_T line, std::u16string_view t) {
  if (t.size() < 2 || t.back() != u']') return Fail(line, "a key line must end with ']'");
  std::u16string_view inner = t.substr(1, t.size() - 2);
  if (!inner.empty() && inner.front() == u'-') return Fail(line, "key deletion entries are not supported");
  SIZE_T cut = inner.find(u'\\');
  std::u16string_view root = inner.substr(0, cut);
  if (root.size() != kMachine.size() || !StartsWithNoCase(root, kMachine))
    return Fail(line, "keys must lie under HKEY_LOCAL_MACHINE");
  FileKey key;
  while (cut != std::u16string_view::npos) {
    inner.remove_prefix(cut + 1);
    cut = inner.find(u'\\');
    std::u16string_view part = inner.substr(0, cut);
    if (part.empty()) return Fail(line, "empty key name in the path");
    key.path.emplace_back(part);
  }
  out_->keys.push_back(std::move(key));
  inSection_ = true;
  return true;
}

bool Parser::Quoted(SIZE_T line, std::u16string_view& s, std::u16string* out) {
  for (SIZE_T i = 1; i < s.size(); ++i) {
    WCHAR c = s[i];
    if (c == u'"') {
      s.remove_prefix(i + 1);
      return true;
    }
    if (c == u'\\') {
      if (++i >= s.size() || (s[i] != u'\\' && s[i] != u'"')) return Fail(line, "unknown escape in a quoted text");
      c = s[i];
    }
    out->push_back(c);
  }
  return Fail(line, "quoted text without its closing quote");
}

bool Parser::HexList(SIZE_T line, std::u16string_view s, std::vector<UCHAR>* out) {
  if (Trim(s).empty()) return true;
  for (;;) {
    SIZE_T comma = s.find(u',');
    ULONG byte;
    if (!ParseHexNumber(Trim(s.substr(0, comma)), 2, &byte))
      return Fail(line, "hex data must be bytes of two hex digits separated by commas");
    out->push_back(static_cast<UCHAR>(byte));
    if (comma == std::u16string_view::npos) return true;
    s.remove_prefix(comma + 1);
  }
}

bool Parser::ValueLine(SIZE_T line, std::u16string_view t) {
  if (!inSection_) return Fail(line, "a value before the first key line");
  FileValue value;
  if (t.front() == u'"') {
    if (!Quoted(line, t, &value.name)) return false;
  } else if (t.front() == u'@') {
    t.remove_prefix(1);
  } else {
    return Fail(line, "expected a key line, a value line or a comment");
  }
  t = Trim(t);
  if (t.empty() || t.front() != u'=') return Fail(line, "expected '=' after the value name");
  t = Trim(t.substr(1));
  if (t.empty()) return Fail(line, "the value has no data");
  if (t.front() == u'"') {
    std::u16string text;
    if (!Quoted(line, t, &text)) return false;
    if (!Trim(t).empty()) return Fail(line, "text after the closing quote");
    value.type = 1;  // REG_SZ
    text.push_back(u'\0');
    for (WCHAR c : text) {
      value.data.push_back(static_cast<UCHAR>(c & 0xFF));
      value.data.push_back(static_cast<UCHAR>(c >> 8));
    }
  } else if (t == u"-") {
    return Fail(line, "value deletion entries are not supported");
  } else if (StartsWithNoCase(t, u"dword:")) {
    ULONG v;
    if (!ParseHexNumber(t.substr(6), 8, &v)) return Fail(line, "dword: must be followed by 1 to 8 hex digits");
    value.type = 4;  // REG_DWORD
    for (int k = 0; k < 4; ++k) value.data.push_back(static_cast<UCHAR>(v >> (8 * k)));
  } else if (StartsWithNoCase(t, u"hex:")) {
    value.type = 3;  // REG_BINARY
    if (!HexList(line, t.substr(4), &value.data)) return false;
  } else if (StartsWithNoCase(t, u"hex(")) {
    SIZE_T close = t.find(u')');
    if (close == std::u16string_view::npos || !ParseHexNumber(t.substr(4, close - 4), 8, &value.type))
      return Fail(line, "hex( must be followed by the value kind in hex and ')'");
    t.remove_prefix(close + 1);
    if (t.empty() || t.front() != u':') return Fail(line, "expected ':' after the value kind");
    if (!HexList(line, t.substr(1), &value.data)) return false;
  } else {
    return Fail(line, "unknown value data (expected \"text\", dword:, hex: or hex(kind):)");
  }
  out_->keys.back().values.push_back(std::move(value));
  return true;
}

// ---- writing -------------------------------------------------------------------------

void AppendQuoted(std::u16string_view s, std::u16string* out) {
  out->push_back(u'"');
  for (WCHAR c : s) {
    if (c == u'\\' || c == u'"') out->push_back(u'\\');
    out->push_back(c);
  }
  out->push_back(u'"');
}

// A REG_SZ whose data the quoted form gives back exactly.
bool QuotableText(const std::vector<UCHAR>& data, std::u16string* text) {
  if (data.size() < 2 || data.size() % 2) return false;
  SIZE_T n = data.size() / 2;
  for (SIZE_T i = 0; i < n; ++i) {
    WCHAR c = static_cast<WCHAR>(data[2 * i] | data[2 * i + 1] << 8);
    if (i + 1 == n) return c == 0;
    if (c == 0 || c == u'\n' || c == u'\r') return false;
    text->push_back(c);
  }
  return false;
}

void AppendHex(const std::vector<UCHAR>& data, SIZE_T lineStart, std::u16string* out) {
  static const char16_t kDigits[] = u"0123456789abcdef";
  for (SIZE_T i = 0; i < data.size(); ++i) {
    out->push_back(kDigits[data[i] >> 4]);
    out->push_back(kDigits[data[i] & 15]);
    if (i + 1 == data.size()) break;
    out->push_back(u',');
    if (out->size() - lineStart >= kWrapColumn) {
      out->append(u"\\\n  ");
      lineStart = out->size() - 2;
    }
  }
}

void AppendValue(const FileValue& v, std::u16string* out) {
  SIZE_T lineStart = out->size();
  if (v.name.empty())
    out->push_back(u'@');
  else
    AppendQuoted(v.name, out);
  out->push_back(u'=');
  std::u16string text;
  if (v.type == 1 && QuotableText(v.data, &text)) {
    AppendQuoted(text, out);
  } else if (v.type == 4 && v.data.size() == 4) {
    char buf[16];
    ULONG d = static_cast<ULONG>(v.data[0]) | static_cast<ULONG>(v.data[1]) << 8 |
              static_cast<ULONG>(v.data[2]) << 16 | static_cast<ULONG>(v.data[3]) << 24;
    std::snprintf(buf, sizeof buf, "dword:%08x", d);
    for (const char* p = buf; *p; ++p) out->push_back(static_cast<WCHAR>(*p));
  } else {
    char buf[24];
    if (v.type == 3)
      std::snprintf(buf, sizeof buf, "hex:");
    else
      std::snprintf(buf, sizeof buf, "hex(%x):", v.type);
    for (const char* p = buf; *p; ++p) out->push_back(static_cast<WCHAR>(*p));
    AppendHex(v.data, lineStart, out);
  }
  out->push_back(u'\n');
}

// The parser splits lines at LF only, so a CR inside a name reads back as it was.
bool HasLineBreak(std::u16string_view s) { return s.find(u'\n') != std::u16string_view::npos; }

std::string Describe(const FileKey& key) {
  std::u16string path(kMachine);
  for (const auto& p : key.path) path.append(u"\\").append(p);
  std::string out;
  EncodeUtf8(path, &out);
  return out;
}

}  // namespace

bool ParseRegFile(std::string_view bytes, const std::string& fileName, FileContent* out, std::string* error) {
  std::u16string text;
  SIZE_T badLine = 0;
  std::string reason;
  if (!DecodeText(bytes, &text, &badLine, &reason)) {
    if (error) *error = fileName + ":" + std::to_string(badLine) + ": " + reason;
    return false;
  }
  FileContent content;
  Parser parser(fileName, &content);
  if (!parser.Run(text, error)) return false;
  *out = std::move(content);
  return true;
}

bool FormatRegFile(const FileContent& content, std::string* out, std::string* error) {
  std::u16string text(kHeader);
  text.append(u"\n\n");
  for (const FileKey& key : content.keys) {
    for (const auto& part : key.path) {
      if (HasLineBreak(part) || part.empty() || part.find(u'\\') != std::u16string::npos) {
        if (error) *error = "key \"" + Describe(key) + "\" has a name the file format cannot hold";
        return false;
      }
    }
    text.append(u"[").append(kMachine);
    for (const auto& part : key.path) text.append(u"\\").append(part);
    text.append(u"]\n");
    for (const FileValue& v : key.values) {
      if (HasLineBreak(v.name)) {
        if (error) *error = "a value of key \"" + Describe(key) + "\" has a name the file format cannot hold";
        return false;
      }
      AppendValue(v, &text);
    }
    text.push_back(u'\n');
  }
  out->clear();
  EncodeUtf8(text, out);
  return true;
}

}  // namespace platform::reg
