// `detect-proxy`: looks for a proxy that ports could use (the name "WPAD"
// and the default gateways, each tried with SOCKS v5, SOCKS v4 and HTTPS)
// and prints what the session reports.
#include "control/control_requests.h"
#include "host/tool/command.h"
#include "host/tool/control.h"
#include "host/tool/options.h"
#include "host/tool/record_words.h"
#include "host/tool/sessions.h"

namespace {

// Packs the optional proxy login and target port into a start record and lets RunSession carry out
// the detection and supply the exit status. It takes no operands, because the candidates are not
// named on the command line. All input is checked before the session begins, and a text that does
// not fit its field ends the command as a usage error.
int Run(const tool::Arguments& args) {
  const tool::Command& self = *tool::FindCommand("detect-proxy");
  tool::Options options;
  std::string error;
  if (!options.Parse(args, {{"--user", true}, {"--password", true}, {"--target-port", true}}, &error))
    return tool::UsageError(self, error);
  if (!options.operands().empty()) return tool::UsageError(self, "takes no operands");
  unsigned long targetPort = 0;
  // ParseNumber fills an unsigned long, so the 16-bit range is checked separately: 65535 passes,
  // 65536 is refused. Without the option the port stays 0, so --target-port 0 sends the same
  // record as leaving it out.
  if (auto v = options.Value("--target-port"); v && (!tool::ParseNumber(*v, &targetPort) || targetPort > 65535))
    return tool::UsageError(self, "bad --target-port " + *v);
  std::vector<UCHAR> record = tool::SessionStartRecord(SESSION_PROXYDETECT, kAutoConfigStartProxyDetect);
  // The user name takes 256 bytes from 24 and the password 256 from 280, which puts the port at
  // 536. A missing option is written as an empty text.
  if (!tool::PutText(record.data() + 24, 256, options.Value("--user").value_or("")))
    return tool::UsageError(self, "a text is too long for its field");
  if (!tool::PutText(record.data() + 280, 256, options.Value("--password").value_or("")))
    return tool::UsageError(self, "a text is too long for its field");
  // The cast loses nothing, since larger values were refused above.
  tool::Put16(record.data() + 536, static_cast<USHORT>(targetPort));
  tool::SessionProgress progress(tool::SessionKind::kProxyDetect);
  return tool::RunSession("proxy detection", record, progress);
}

const tool::Registration kDetectProxy{{
    .name = "detect-proxy",
    .synopsis = "detect-proxy [--user U --password P] [--target-port N]",
    .summary = "looks for a proxy (WPAD, default gateways) and prints what the session finds",
    .help = "Candidates are the addresses of the name \"WPAD\" and the machine's default gateways; each is\n"
            "tried with SOCKS v5 and SOCKS v4 on port 1080 and HTTPS on port 8080, connecting to the test\n"
            "host (the global value ProxyTestHostName, at ProxyTestHostPort or --target-port). The first\n"
            "proxy that answers ends the session: its records (0x5xxxx) name the candidate and the type.\n"
            "--user and --password are offered to every candidate. Each record is one line: its code and\n"
            "what it means, with its value and text in their places.\n"
            "Exit status 0 when a proxy connected to the test host (0x50015), 1 when none did (the\n"
            "failure that decided it goes to standard error), 130 when Ctrl-C stopped it.\n",
    .run = Run,
    .moreHelp = [] { tool::PrintRecordList(tool::RecordList::kProxyDetect); },
}};

}  // namespace
