// The sessions' records in words. Each entry's words may name the record's
// value and text in braces, each with the name its --help shows:
//   {v|N}  the value as a number          {a|A}  the value as a dotted IPv4 address
//   {t|T}  the text                        {s|S}  ": " and a socket or lookup result, none for 0
//   {d|S}  ": " and a name lookup status   {p|S}  the proxy's reply code, by proxy type
//   {b|S}  what was wrong with a proxy's reply
// A value or a text that the words do not place is shown after them, so a
// line never loses what the record carried.
#include "host/tool/record_words.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "net/socket.h"

namespace tool {
namespace {

using S = RecordSource;

// Turns the sessions' numeric records into lines of text, and prints the same table as help.
// RecordLine lets Find pick the entry for a code and its context, and Fill sets the value and the
// text into the entry's words, with helpers for results, lookup status and proxy replies.
// PrintRecordList sends the entries through Fill in its help mode, so both outputs come from one
// table. Nothing is kept between calls: whatever depends on the place in a session comes in
// through RecordContext.
constexpr LONG kTargetConnectFailed = 0x58016;

// The code alone does not identify an entry. 0x5800d, for one, is a proxy type that could not be
// set up when a session's step posts it, and a reply that makes no sense when the proxy pipe does.
struct Meaning {
  LONG code;
  RecordSource source;
  const char* words;
};

// For a proxy session a code has at most two entries that apply, one from kProxyPipe and one from
// another source; for an autoconfig session it has at most one. Find can tell only such a pair
// apart, so a second entry of the same code on the same side would make one of the two unreachable
// or ambiguous.
constexpr Meaning kMeanings[] = {
    // Every session.
    {0x00001, S::kEverySession, "the session started"},
    {0x07fff, S::kEverySession, "the session ended"},

    // The auto-configuration session.
    {0x00005, S::kAutoconfig, "connected to the server"},
    {0x00008, S::kAutoconfig, "the server sent {v|N} bytes: {t|DATA}"},
    {0x00009, S::kAutoconfig, "the session sent {v|N} bytes: {t|DATA}"},
    {0x0000b, S::kAutoconfig, "the connection says: {t|MESSAGE}"},
    {0x0000c, S::kAutoconfig, "the connection warns: {t|MESSAGE}"},
    {0x08002, S::kAutoconfig, "not enough memory for the connection ({v|N} bytes)"},
    {0x08003, S::kAutoconfig, "no connection to the server within 5 minutes, or no attempt could start"},
    {0x08004, S::kAutoconfig, "the connection to the server failed{s|: RESULT}"},
    {0x08006, S::kAutoconfig, "the server closed the connection"},
    {0x08007, S::kAutoconfig, "the dial string cannot be read (it needs HOST[PORT]): {t|DIAL}"},
    {0x0800a, S::kAutoconfig, "sending to the server failed{s|: RESULT}"},
    {0x60001, S::kAutoconfig, "TLS: the handshake began"},
    {0x60006, S::kAutoconfig, "TLS: the server's certificate, subject field {v|N}: {t|TEXT}"},
    {0x60008, S::kAutoconfig, "TLS: the server's certificate is valid from {t|TIME}"},
    {0x60009, S::kAutoconfig, "TLS: the server's certificate is valid until {t|TIME}"},
    {0x6000a, S::kAutoconfig, "TLS: the connection is secured: {t|TEXT}"},
    {0x67fff, S::kAutoconfig, "end of the TLS report"},
    {0x68004, S::kAutoconfig, "TLS: the certificate is to be checked and the server's gave no details"},
    {0x68007, S::kAutoconfig, "TLS: the certificate's subject field {v|N} does not match {t|PATTERN}"},
    {0x6800b, S::kAutoconfig, "TLS error {v|N}: {t|TEXT}"},
    {0x6800c, S::kAutoconfig, "TLS: certificate error {v|N}: {t|TEXT}"},
    {0x70009, S::kAutoconfig, "the server sends CR NUL"},
    {0x7000a, S::kAutoconfig, "the server refused the session"},
    {0x7000b, S::kAutoconfig, "the server accepted RFC 2217 COM Port Control"},
    {0x7800c, S::kAutoconfig, "the server did not accept RFC 2217 COM Port Control"},
    {0x7000d, S::kAutoconfig, "the server's signature: {t|SIGNATURE}"},
    {0x7000e, S::kAutoconfig, "the server speaks Telnet"},
    {0x7000f, S::kAutoconfig, "the server does not speak Telnet"},
    {0x87fff, S::kAutoconfig, "the login finished: no further prompt for 10 s after the last answer"},
    {0x88001, S::kAutoconfig, "a login prompt came and there is no user name to answer it"},
    {0x88002, S::kAutoconfig, "a password prompt came and there is no password to answer it"},
    {0x88003, S::kAutoconfig, "the login failed: the prompts kept coming, or an answer was never asked for"},
    {0x88004, S::kAutoconfig, "no login prompt within 12 s"},
    {0x88005, S::kAutoconfig, "a prompt came and the session was given no credentials"},
    {0x97fff, S::kAutoconfig, "a modem answered \"OK\""},
    {0x98001, S::kAutoconfig, "no modem probe: the line never stayed quiet for 2 s within 15 s"},
    {0x98002, S::kAutoconfig, "no answer to the modem probe within 8 s, three times"},
    {0x98003, S::kAutoconfig, "more than 20 bytes without \"OK\" after the modem probe, three times"},

    // The proxy sessions' threads.
    {0x08002, S::kProxySession, "not enough memory for the test connection"},
    {0x08004, S::kProxySession, "the test connection lacks its TLS or proxy layer{s|: RESULT}"},

    // The proxy sessions' steps.
    {0x30001, S::kProxySteps, "looking up {t|NAME}"},
    {0x30003, S::kProxySteps, "no address found for {t|NAME}{s|: RESULT}"},
    {0x30006, S::kProxySteps, "{t|NAME} has the address {a|ADDRESS}"},
    {0x37fff, S::kProxySteps, "end of the lookup of {t|NAME}"},
    {0x38002, S::kProxySteps, "the lookup of {t|NAME} failed{d|: STATUS}"},
    {0x38005, S::kProxySteps, "the answer for {t|NAME} is not an IPv4 address (address family {v|N})"},
    {0x58008, S::kProxySteps, "the attempt to reach {t|TARGET} through the proxy could not start{s|: RESULT}"},
    {0x58009, S::kProxySteps, "the connection closed while it was being made"},
    {0x5800d, S::kProxySteps, "the proxy type {t|TYPE} could not be set up"},
    {0x58012, S::kProxySteps, "no candidate proxy left: none answered"},
    {0x58013, S::kProxySteps, "no answer through the proxy within 30 s"},

    // The proxy detection's default gateways.
    {0x40001, S::kGatewayStep, "looking for default gateways"},
    {0x40004, S::kGatewayStep, "the candidate list is full (32 addresses)"},
    {0x40005, S::kGatewayStep, "candidate proxy: the default gateway {a|ADDRESS}"},
    {0x47fff, S::kGatewayStep, "end of the gateway search"},
    {0x48003, S::kGatewayStep, "the route table is empty"},
    {0x48006, S::kGatewayStep, "the route table has no default route"},

    // The proxy pipe and the proxy clients, in every session's connections.
    {0x30001, S::kProxyPipe, "looking up {t|NAME}"},
    {0x30003, S::kProxyPipe, "no address found for {t|NAME}{s|: RESULT}"},
    {0x37fff, S::kProxyPipe, "end of the lookup of {t|NAME}"},
    {0x50001, S::kProxyPipe, "connecting through a proxy, type {t|TYPE}"},
    {0x50002, S::kProxyPipe, "no proxy: a direct connection"},
    {0x50003, S::kProxyPipe, "connecting to the proxy {t|HOST} port {v|PORT}"},
    {0x50004, S::kProxyPipe, "connected to the proxy {t|HOST} port {v|PORT}"},
    {0x50006, S::kProxyPipe, "the {t|TYPE} proxy's address: {a|ADDRESS}"},
    {0x50007, S::kProxyPipe, "the {t|TYPE} proxy's port: {v|PORT}"},
    {0x50014, S::kProxyPipe, "connecting to the target {t|HOST} port {v|PORT}"},
    {0x50015, S::kProxyPipe, "connected to the target {t|HOST} port {v|PORT}"},
    {0x57fff, S::kProxyPipe, "end of the connection report"},
    {0x58005, S::kProxyPipe, "the proxy wants an authentication method this client lacks (method {v|N})"},
    {0x58008, S::kProxyPipe, "the connection to the proxy {t|HOST} failed{s|: RESULT}"},
    {0x5800b, S::kProxyPipe, "sending to the proxy failed{s|: RESULT}"},
    {0x5800c, S::kProxyPipe, "receiving from the proxy failed{s|: RESULT}"},
    {0x5800d, S::kProxyPipe, "the {t|TYPE} proxy's reply makes no sense{b|: WHAT}"},
    {0x5800e, S::kProxyPipe, "the proxy refused the user name and password (status {v|N})"},
    {0x5800f, S::kProxyPipe, "the proxy refused the connection to the target{p|: REPLY}"},
    {0x58010, S::kProxyPipe, "the proxy's reply has an unknown address type ({v|N})"},
    {0x58011, S::kProxyPipe, "the proxy asks for a user name and password, and none was given"},
    {0x58012, S::kProxyPipe, "the proxy client reached a state it does not know"},
    {0x58016, S::kProxyPipe, "the connection to the target {t|HOST} failed{s|: RESULT}"},
};

// Tells whether a source can post in this kind of session. The default branch takes the proxy
// session, its steps and the gateway search, so a source added to the enumeration counts as proxy
// only until it gets a case here.
bool Applies(RecordSource source, bool proxySession) {
  switch (source) {
    case S::kEverySession:
    case S::kProxyPipe: return true;
    case S::kAutoconfig: return !proxySession;
    default: return proxySession;
  }
}

const Meaning* Find(LONG code, const RecordContext& context) {
  const Meaning* found = nullptr;
  for (const Meaning& m : kMeanings) {
    // The first entry that fits is kept, so a code with a single entry is found whatever inAttempt
    // says; a later one replaces it only when it is on the side asked for. Take 0x58012 in a proxy
    // session: the steps' entry comes first, and outside an attempt the pipe's is passed over,
    // giving "no candidate proxy left". Inside an attempt the pipe's entry replaces it.
    if (m.code != code || !Applies(m.source, context.proxySession)) continue;
    // Of a proxy client's record and a step's of the same code, the place
    // in the report decides.
    if (found == nullptr || (m.source == S::kProxyPipe) == context.inAttempt) found = &m;
  }
  // Null when no entry fits both the code and the kind of session; RecordLine has words for that
  // case.
  return found;
}

// Keeps a record on one line and its control bytes off the terminal. The loop variable has to be
// unsigned: with a signed char, bytes from 0x80 up would be negative and the range test would not
// see them as high.
std::string Escaped(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\\') {
      // Doubled so that a backslash followed by "r" in the data does not look like an escaped
      // carriage return.
      out += "\\\\";
    } else if (c < 0x20 || c >= 0x7f) {
      // Backslash, x, two digits and the NUL need five bytes. Bytes above ASCII are written one by
      // one, so "é" in UTF-8 shows as "\xc3\xa9".
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string Dotted(ULONG a) {
  char text[20];
  std::snprintf(text, sizeof text, "%lu.%lu.%lu.%lu", static_cast<unsigned long>(a >> 24),
                static_cast<unsigned long>((a >> 16) & 0xff), static_cast<unsigned long>((a >> 8) & 0xff),
                static_cast<unsigned long>(a & 0xff));
  return text;
}

// A socket result (negative) or a Winsock error number (a connection's or
// a lookup's).
std::string ResultWords(LONG value) {
  // Stays null for a number without words, which the return line then shows bare.
  const char* words = nullptr;
  switch (value) {
    case SOCKERR_FAILED: words = "failed"; break;
    case SOCKERR_UNSUPPORTED: words = "not possible here"; break;
    case SOCKERR_NO_MEMORY: words = "out of memory or network resources"; break;
    case SOCKERR_NETWORK: words = "network error"; break;
    case SOCKERR_ALREADY_OPEN: words = "the socket is already open"; break;
    case SOCKERR_BAD_ADDRESS: words = "unknown or bad IP address"; break;
    case SOCKERR_OVERFLOW: words = "overflow"; break;
    case SOCKERR_NOT_OPEN: words = "the socket is not open"; break;
    case SOCKERR_NO_RESPONSE: words = "no response from the host"; break;
    case SOCKERR_REFUSED: words = "connection refused"; break;
    case SOCKERR_PORT_IN_USE: words = "port in use"; break;
    case 10013: words = "access denied"; break;
    case 10048: words = "address in use"; break;
    case 10049: words = "address not available"; break;
    case 10050: words = "network down"; break;
    case 10051: words = "network unreachable"; break;
    case 10053: words = "connection aborted"; break;
    case 10054: words = "connection reset by the peer"; break;
    case 10060: words = "timed out"; break;
    case 10061: words = "connection refused"; break;
    case 10065: words = "host unreachable"; break;
    case 11001: words = "host not found"; break;
    case 11002: words = "no answer from the name servers, try again"; break;
    case 11003: words = "the name servers failed"; break;
    default: break;
  }
  // A socket result that stands for a Winsock error goes by the Winsock
  // number, so that one failure has one code whichever layer reported it.
  LONG code = value == SOCKERR_REFUSED       ? 10061
              : value == SOCKERR_NO_RESPONSE ? 10060
              : value == SOCKERR_PORT_IN_USE ? 10048
                                             : value;
  // SOCKERR_REFUSED and 10061 both come out as "connection refused (10061)". SOCKERR_NO_RESPONSE
  // keeps its own words but takes the number 10060. A number not listed above, say 10022, gives
  // "error 10022".
  return words ? std::string(words) + " (" + std::to_string(code) + ")" : "error " + std::to_string(value);
}

// Status 2 gives "the name does not exist (status 2)", and 9 gives just "status 9". Zero does not
// arrive here from Fill, which adds nothing for it.
std::string LookupStatusWords(LONG value) {
  const char* words = nullptr;
  switch (value) {
    case 1: words = "the name servers could not read the query"; break;
    case 2: words = "the name does not exist"; break;
    case 3: words = "no usable answer in time"; break;
    case 4: words = "the name servers do not know the query"; break;
    case 5: words = "the name servers refused the query"; break;
    default: break;
  }
  return words ? std::string(words) + " (status " + std::to_string(value) + ")" : "status " + std::to_string(value);
}

// A SOCKS v5 reply (RFC 1928), a SOCKS v4 reply or an HTTP status.
std::string ProxyReplyWords(LONG value, const std::string& type) {
  // The index is the reply code itself. The null at 0 only fills the place, as the range test
  // below starts at 1; that test's upper bound has to grow with the array.
  static const char* const kSocks5[] = {nullptr,
                                        "general SOCKS server failure",
                                        "connection not allowed by the proxy's rules",
                                        "network unreachable",
                                        "host unreachable",
                                        "connection refused by the target",
                                        "TTL expired",
                                        "command not supported",
                                        "address type not supported"};
  const std::string number = std::to_string(value);
  if (type == "SOCKS v5" && value >= 1 && value <= 8) return kSocks5[value] + (" (SOCKS status " + number + ")");
  // With words the number follows them, as in "rejected or failed (SOCKS v4 status 91)"; without,
  // the part in parentheses stands alone.
  if (type == "SOCKS v4") {
    const char* words = value == 91   ? "rejected or failed"
                        : value == 92 ? "the proxy could not reach the IDENT service of this host"
                        : value == 93 ? "the user ID did not match the one IDENT reported"
                                      : nullptr;
    return (words ? std::string(words) + " " : std::string()) + "(SOCKS v4 status " + number + ")";
  }
  if (type == "HTTPS") return "HTTP status " + number;
  // Reached by a type that matches none of the names exactly, and by a SOCKS v5 reply outside 1 to
  // 8.
  return "status " + number;
}

std::string BadReplyWords(LONG value) {
  // Only -1 has a meaning of its own; another value tells where the reply went wrong, so 3 gives
  // "byte or field 3".
  if (value == -1) return "the proxy closed the connection in mid-reply";
  return "byte or field " + std::to_string(value);
}

// The words with the record's value and text in their places; for --help
// (`help` set), the names of the places instead.
std::string Fill(const char* words, LONG value, const std::string& text, const RecordContext& context, bool help) {
  std::string out;
  // Track whether the words had a place for the value and for the text, so that what was not
  // placed can be added at the end.
  bool valuePlaced = false, textPlaced = false;
  for (const char* p = words; *p != '\0'; ++p) {
    const char* close = nullptr;
    // A place is a brace, one letter for its kind, a bar, a name and the closing brace. The tests
    // run from left to right, so p[2] is not read when the string ends at p[1]. A brace that does
    // not open a complete place is copied like any other character.
    if (*p == '{' && p[1] != '\0' && p[2] == '|') {
      for (const char* q = p + 3; *q != '\0' && close == nullptr; ++q)
        if (*q == '}') close = q;
    }
    if (close == nullptr) {
      out += *p;
      continue;
    }
    const char kind = p[1];
    const std::string name(p + 3, close);
    // Moves on to the closing brace, which the loop's own step then passes.
    p = close;
    // Every kind but 't' draws on the value. It counts as placed even where 's' or 'd' prints
    // nothing for 0.
    if (kind == 't') textPlaced = true;
    else valuePlaced = true;
    // The name in the table carries its own ": ", as in "{s|: RESULT}", while the cases below
    // write theirs. Help and live lines therefore read alike: "failed: RESULT" and "failed: timed
    // out (10060)".
    if (help) {
      out += name;
      continue;
    }
    switch (kind) {
      case 'v': out += std::to_string(value); break;
      case 'a': out += Dotted(static_cast<ULONG>(value)); break;
      case 't': out += text.empty() ? "(none)" : Escaped(text); break;
      case 's': if (value != 0) out += ": " + ResultWords(value); break;
      case 'd': if (value != 0) out += ": " + LookupStatusWords(value); break;
      case 'p': out += ": " + ProxyReplyWords(value, context.proxyType); break;
      case 'b': out += ": " + BadReplyWords(value); break;
      default: break;
    }
  }
  // A value of 0 is not worth a mention, as it cannot be told from no value. With 7, code 0x00001
  // reads "the session started (value 7)", and a text that has no place follows after a colon.
  if (!help && !valuePlaced && value != 0) out += " (value " + std::to_string(value) + ")";
  if (!help && !textPlaced && !text.empty()) out += ": " + Escaped(text);
  return out;
}

std::string Code(LONG code) {
  char text[16];
  // Five digits at least, so 0x8002 prints as "0x08002", the way the table writes it, and the
  // help's columns line up.
  std::snprintf(text, sizeof text, "0x%05x", static_cast<unsigned>(code));
  return text;
}

}  // namespace

std::string RecordLine(LONG code, LONG value, const std::string& text, const RecordContext& context) {
  // May be null, which both calls of Fill below allow for. In the refusal case the value goes in
  // as 0, so the place for the result stays empty: for a target "db" the line is "0x58016 the
  // connection to the target db failed: refused by the proxy".
  const Meaning* m = Find(code, context);
  // The proxy client gives its refusal of the target a socket result of its
  // own making: the refusal was told in the proxy's words just before.
  if (code == kTargetConnectFailed && context.inAttempt && context.proxyRefused)
    return Code(code) + " " + Fill(m ? m->words : "", 0, text, context, false) + ": refused by the proxy";
  // An unknown code still shows all it carried: 0x12345 with value 3 and text "x" ends in "no
  // words for (value 3): x".
  return Code(code) + " " + Fill(m ? m->words : "a record this tool has no words for", value, text, context, false);
}

void PrintRecordList(RecordList list) {
  const bool proxy = list != RecordList::kAutoconfig;
  std::vector<const Meaning*> shown;
  // Applies lets the gateway search through for any proxy session, so the second test keeps its
  // records to the kProxyDetect list.
  for (const Meaning& m : kMeanings)
    if (Applies(m.source, proxy) && (m.source != S::kGatewayStep || list == RecordList::kProxyDetect))
      shown.push_back(&m);
  // Sorting puts entries of one code side by side, which the grouping below relies on. The sort is
  // stable, so within a code they keep the table's order, the session's step before the connection
  // attempt.
  std::stable_sort(shown.begin(), shown.end(), [](const Meaning* a, const Meaning* b) { return a->code < b->code; });
  std::printf("\nThe records, by code (names in capitals stand for the record's value or text):\n");
  if (proxy)
    std::printf("(A code that a connection attempt, from its lookup or 0x50001 to its 0x57fff, and the session's\n"
                "own steps both post has a line for each.)\n");
  // Each round handles one code's entries, from i up to but not including end, and then jumps to
  // end. In a proxy list 0x30001 makes a group of two, so both lines get a label; a group of one
  // gets none.
  for (size_t i = 0; i < shown.size();) {
    size_t end = i;
    while (end < shown.size() && shown[end]->code == shown[i]->code) ++end;
    // A code that two posters use says whose each line is.
    for (size_t j = i; j < end; ++j) {
      // In help mode Fill puts in the names of the places, so the value, text and context passed
      // here are not used.
      std::string words = Fill(shown[j]->words, 0, "", {}, true);
      if (end - i > 1)
        words = (shown[j]->source == S::kProxyPipe ? "(a connection attempt) " : "(the session's steps) ") + words;
      std::printf("  %s %s\n", Code(shown[j]->code).c_str(), words.c_str());
    }
    i = end;
  }
}

}  // namespace tool
