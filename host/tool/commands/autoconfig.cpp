// `autoconfig`: probes a serial device server through the driver (Telnet,
// COM Port Control and its signature, login prompts, a modem behind the
// port) and prints what the session reports.
#include "control/control_requests.h"
#include "host/tool/command.h"
#include "host/tool/control.h"
#include "host/tool/options.h"
#include "host/tool/record_words.h"
#include "host/tool/sessions.h"

namespace {

// Turns the command line into one fixed-layout start record and hands it to RunSession, whose
// result becomes the exit status. Everything typed is checked before the session starts, so a
// mistake costs a usage message and no connection. The address is split only to check it; the
// record carries the dial string as typed. SessionProgress is told separately whether credentials
// and the modem probe are in play, since it receives the session's options as arguments and not
// through the record.
int Run(const tool::Arguments& args) {
  // The dereference relies on the registration at the end of this file using this same name; if
  // the two differ, the lookup returns nullptr.
  const tool::Command& self = *tool::FindCommand("autoconfig");
  tool::Options options;
  std::string error;
  if (!options.Parse(args,
                     {{"--port", true}, {"--user", true}, {"--password", true}, {"--credentials", true},
                      {"--modem", false}, {"--tls", false}},
                     &error))
    return tool::UsageError(self, error);
  if (options.operands().size() != 1) return tool::UsageError(self, "needs one HOST[PORT]");
  const std::string& dial = options.operands()[0];
  std::string host;
  unsigned long port = 0;
  if (!tool::SplitHostPort(dial, &host, &port, false))
    return tool::UsageError(self, tool::HostPortProblem(dial));
  if (std::string problem = tool::HostListProblem(host); !problem.empty())
    return tool::UsageError(self, "cannot dial " + host + ": " + problem);
  // The record's dial field is 262 bytes, so 261 characters leave one byte for a terminator.
  if (dial.size() > 261) return tool::UsageError(self, "the dial string is longer than 261 characters");
  // Where the credentials come from: 0 for none, 1 prompted, 2 logon, 3 for the user and password
  // given here. Either one of --user and --password selects 3, and the one left out goes into the
  // record as an empty text.
  ULONG mode = 0;
  if (options.Has("--user") || options.Has("--password")) {
    if (options.Has("--credentials")) return tool::UsageError(self, "--user/--password or --credentials, not both");
    mode = 3;
  } else if (auto c = options.Value("--credentials")) {
    if (*c == "prompted") mode = 1;
    else if (*c == "logon") mode = 2;
    else return tool::UsageError(self, "--credentials is prompted or logon");
  }
  std::string portName = options.Value("--port").value_or("");
  // Accepts "COM" in capitals followed by one to four digits: "COM3" passes, "COM" alone has
  // length 3 and fails, and "COM12345" has 8 characters and fails. An empty value skips the check
  // and counts as no port given.
  if (!portName.empty() && (portName.size() > 7 || portName.rfind("COM", 0) != 0 || portName.size() == 3 ||
                            portName.find_first_not_of("0123456789", 3) != std::string::npos))
    return tool::UsageError(self, "--port takes a port name such as COM3");

  // The fields lie back to back: the mode at 28, two flag bytes at 32 and 33, then texts at 34, 98
  // and 162 of 64 bytes each, and the dial string at 226. Moving or resizing one shifts those
  // after it, and the receiver of the record must agree.
  std::vector<UCHAR> record = tool::SessionStartRecord(SESSION_SERVER, kAutoConfigStartServer);
  tool::Put32(record.data() + 28, mode);
  record[32] = options.Has("--modem") ? 1 : 0;
  record[33] = options.Has("--tls") ? 1 : 0;
  if (!tool::PutText(record.data() + 34, 64, options.Value("--user").value_or("")))
    return tool::UsageError(self, "a text is too long for its field");
  if (!tool::PutText(record.data() + 98, 64, options.Value("--password").value_or("")))
    return tool::UsageError(self, "a text is too long for its field");
  if (!tool::PutText(record.data() + 162, 64, portName))
    return tool::UsageError(self, "a text is too long for its field");
  if (!tool::PutText(record.data() + 226, 262, dial))
    return tool::UsageError(self, "a text is too long for its field");
  // The second argument is true for modes 1, 2 and 3 alike.
  tool::SessionProgress progress(tool::SessionKind::kServer, mode != 0, options.Has("--modem"));
  return tool::RunSession("auto-configuration", record, progress);
}

const tool::Registration kAutoconfig{{
    .name = "autoconfig",
    .synopsis = "autoconfig HOST[PORT] [--port COMn] [--user U --password P | --credentials prompted|logon]\n"
                "           [--modem] [--tls]",
    .summary = "probes a serial device server and prints what the session finds",
    .help = "Connects to HOST at PORT (write it as HOST[PORT] or HOST(PORT); quote it for the shell) through\n"
            "the connection chain that ports use, and reports whether the server speaks Telnet and RFC 2217\n"
            "(with its signature), answers its login and password prompts, and with --modem probes for a\n"
            "modem (\"ATV1\" and its \"OK\"). Each record is one line: its code and what it means, with\n"
            "its value and text in their places; data the server sent is code 0x00008. The session ends\n"
            "with 0x07fff. HOST may list several servers (\"a,b[PORT]\"), each a name or an IPv4 address.\n"
            "--port COMn uses that port's prompt patterns, terminator and TLS settings. --user and\n"
            "--password answer the prompts; --credentials prompted|logon uses the credentials the\n"
            "driver remembers (administrators only). --tls turns the TLS layer on.\n"
            "Exit status 0 when the session connected to the server (0x00005), 1 when it did not (the\n"
            "failure that decided it goes to standard error), 130 when Ctrl-C stopped it.\n",
    .run = Run,
    .moreHelp = [] { tool::PrintRecordList(tool::RecordList::kAutoconfig); },
}};

}  // namespace
