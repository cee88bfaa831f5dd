// `test-proxy`: connects to the test host (the global ProxyTestHostName, or
// --target-host) through one proxy and prints what the session reports.
#include "control/control_requests.h"
#include "host/host_list.h"
#include "host/tool/command.h"
#include "host/tool/control.h"
#include "host/tool/options.h"
#include "host/tool/record_words.h"
#include "host/tool/sessions.h"

namespace {

// Four numbers from 0 to 255 joined by dots: the only proxy address the
// session reads.
bool DottedAddress(const std::string& host) {
  int parts = 0;
  size_t i = 0;
  // Running up to and including the size lets an empty last part be seen: "10.0.0.1." gets a
  // fifth, empty part and is refused, and so is an empty host.
  while (i <= host.size()) {
    size_t end = host.find('.', i);
    if (end == std::string::npos) end = host.size();
    const std::string part = host.substr(i, end - i);
    // The order matters: std::stoi throws on text without digits or on a number too large, and
    // gets only one to three digits here. "256" passes the first three tests and fails the last.
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(part) > 255)
      return false;
    ++parts;
    // Steps over the dot. After the last part this is one past the size, which ends the loop.
    i = end + 1;
  }
  return parts == 4;
}

int Run(const tool::Arguments& args) {
  const tool::Command& self = *tool::FindCommand("test-proxy");
  tool::Options options;
  std::string error;
  if (!options.Parse(args, {{"--user", true}, {"--password", true}, {"--target-port", true}, {"--target-host", true}}, &error))
    return tool::UsageError(self, error);
  if (options.operands().size() != 2) return tool::UsageError(self, "needs TYPE and PROXY[PORT]");
  const std::string& type = options.operands()[0];
  // Compared exactly, case and space included, because this same text is written into the record
  // below.
  if (type != "SOCKS v5" && type != "SOCKS v4" && type != "HTTPS")
    return tool::UsageError(self, "TYPE is \"SOCKS v5\", \"SOCKS v4\" or \"HTTPS\"");
  std::string host;
  unsigned long port = 0;
  if (!tool::SplitHostPort(options.operands()[1], &host, &port, true) || host.size() > 255)
    return tool::UsageError(self, "bad PROXY[PORT] " + options.operands()[1]);
  // The host is refused in either case; HostListProblem only supplies more exact words when it has
  // some.
  if (!DottedAddress(host)) {
    std::string problem = tool::HostListProblem(host);
    return tool::UsageError(self, "cannot use the proxy " + host + ": " +
                                      (problem.empty() ? "the session takes only a dotted IPv4 address" : problem));
  }
  // Stays 0 without the option and goes into the record like that, so --target-port 0 is the same
  // as leaving the option out.
  unsigned long targetPort = 0;
  if (auto v = options.Value("--target-port"); v && (!tool::ParseNumber(*v, &targetPort) || targetPort > 65535))
    return tool::UsageError(self, "bad --target-port " + *v);
  const std::optional<std::string> targetHost = options.Value("--target-host");
  // The size counts the closing zero, so a name of exactly that size is already too long.
  if (targetHost && (targetHost->empty() || targetHost->size() >= kProxyTestTargetNameSize))
    return tool::UsageError(self, "--target-host takes a name or address of 1 to 255 characters");
  if (targetHost) {
    std::string problem = tool::HostListProblem(*targetHost);
    // The list reader must give back exactly one entry equal to the text. A list of two names, or
    // a text it changes while reading, is refused.
    if (problem.empty() && hostlist::Names(*targetHost) != std::vector<std::string>{*targetHost})
      problem = "takes one name or address";
    if (!problem.empty()) return tool::UsageError(self, "--target-host " + *targetHost + ": " + problem);
  }
  // The start code and the name field go together: only the named kind gets the name written, and
  // without --target-host the other code leaves the target to the global value.
  std::vector<UCHAR> record = tool::SessionStartRecord(
      SESSION_PROXYTEST, targetHost ? kAutoConfigStartProxyTestNamed : kAutoConfigStartProxyTest);
  if (targetHost) tool::PutText(record.data() + kProxyTestTargetNameAt, kProxyTestTargetNameSize, *targetHost);
  // The range check above makes this cast lossless.
  tool::Put16(record.data() + 24, static_cast<USHORT>(targetPort));
  tool::Put16(record.data() + 26, static_cast<USHORT>(port));
  // The fields follow each other without gaps: type at 28 for 16 bytes, host at 44, user at 300
  // and password at 556, 256 bytes each. A changed size moves every offset after it.
  if (!tool::PutText(record.data() + 28, 16, type))
    return tool::UsageError(self, "a text is too long for its field");
  if (!tool::PutText(record.data() + 44, 256, host))
    return tool::UsageError(self, "a text is too long for its field");
  // A missing user or password is written as empty text, the same as an option given with an empty
  // value.
  if (!tool::PutText(record.data() + 300, 256, options.Value("--user").value_or("")))
    return tool::UsageError(self, "a text is too long for its field");
  if (!tool::PutText(record.data() + 556, 256, options.Value("--password").value_or("")))
    return tool::UsageError(self, "a text is too long for its field");
  tool::SessionProgress progress(tool::SessionKind::kProxyTest);
  // All checks that end in a usage error lie before this call, so a bad argument never starts a
  // session. Its result is the exit status.
  return tool::RunSession("proxy test", record, progress);
}

const tool::Registration kTestProxy{{
    .name = "test-proxy",
    .synopsis = "test-proxy TYPE PROXY[PORT] [--user U --password P] [--target-host NAME] [--target-port N]",
    .summary = "connects to the test host through one proxy and prints what the session finds",
    .help = "TYPE is \"SOCKS v5\", \"SOCKS v4\" or \"HTTPS\" (quote it); PROXY is a dotted IPv4 address,\n"
            "PORT its port (default 1080 for SOCKS, 8080 for HTTPS). The target is --target-host (a name\n"
            "or a dotted address), else the global value ProxyTestHostName (default www.example.com),\n"
            "at --target-port, else ProxyTestHostPort (default 80). The proxy's records (0x5xxxx) show\n"
            "how far the connection got; the session ends with 0x07fff. Each record is one line: its code\n"
            "and what it means, with its value and text in their places.\n"
            "Exit status 0 when the proxy connected to the target (0x50015), 1 when it did not (the\n"
            "failure that decided it goes to standard error), 130 when Ctrl-C stopped it.\n",
    .run = Run,
    .moreHelp = [] { tool::PrintRecordList(tool::RecordList::kProxyTest); },
}};

}  // namespace
