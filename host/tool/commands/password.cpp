// `password`: the scrambled "Password" value of a port's registry key, for
// a .reg file the host loads. The scramble is keyed by the port's name and
// the user name, so the line fits only that port and that user. With
// --proxy: the global "ProxyServerPassword" value, keyed by the proxy's
// context and the proxy login.
#include <cstdio>

#include "core/scramble_codec.h"
#include "core/scramble_settings.h"
#include "host/tool/command.h"
#include "host/tool/control.h"
#include "host/tool/interrupt.h"
#include "host/tool/options.h"
#include "host/tool/output.h"
#include "host/tool/secret_input.h"

namespace {

constexpr size_t kMaxLength = 63;

const tool::Command& Self() { return *tool::FindCommand("password"); }

int Run(const tool::Arguments& args) {
  tool::Options options;
  std::string error;
  if (!options.Parse(args, {{"--user", true}, {"--proxy", false}}, &error)) return tool::UsageError(Self(), error);
  const bool proxy = options.Has("--proxy");
  if (options.operands().size() != (proxy ? 0u : 1u))
    return tool::UsageError(Self(), proxy ? "--proxy takes no port name" : "needs one port name");
  ULONG n = proxy ? 0 : tool::ComNumber(options.operands()[0]);
  if (!proxy && n == 0) return tool::UsageError(Self(), "not a port name: " + options.operands()[0]);
  auto user = options.Value("--user");
  if (!user || user->empty()) return tool::UsageError(Self(), "needs --user USER");
  if (user->size() > kMaxLength) return tool::UsageError(Self(), "the user name is longer than 63 characters");

  std::string password;
  // Ctrl-C while the echo is off puts the terminal back before the tool ends.
  tool::CatchInterrupt();
  const tool::InputResult asked = tool::AskLine("password: ", true, &password, tool::Interrupted);
  if (asked == tool::InputResult::kStopped) return tool::InterruptedExit();
  if (asked == tool::InputResult::kEnd) return tool::UsageError(Self(), "no password given");
  if (password.size() > kMaxLength || password.find('\0') != std::string::npos) {
    tool::Wipe(&password);
    return tool::UsageError(Self(), "the password is longer than 63 characters");
  }
  const std::string context = proxy ? kDefaultProxyServerPasswordContext : tool::ComName(n);
  std::vector<UCHAR> key(ScrambleKeyLength(context.c_str(), user->c_str()) + 8);
  BuildScrambleKey(context.c_str(), user->c_str(), key.data());
  std::vector<char> text(2 * password.size() + 1, 0);
  std::copy(password.begin(), password.end(), text.begin());
  tool::Wipe(&password);
  ScrambleText(key.data(), key.size() - 8, static_cast<UCHAR>(kDefaultPasswordScrambleStart), text.data());
  std::fill(key.begin(), key.end(), 0);
  std::printf("\"%s\"=\"%s\"\n", proxy ? "ProxyServerPassword" : "Password", text.data());
  return tool::kExitOk;
}

const tool::Registration kPassword{{
    .name = "password",
    .synopsis = "password COMn --user USER | password --proxy --user LOGIN",
    .summary = "prints a port's scrambled \"Password\"= line for its .reg key",
    .help = "Reads the password without echo (from a pipe: the next line) and prints the line that\n"
            "goes into the port's key under ...\\Comstrand\\Ports\\COMn, beside \"Login\"=\"USER\":\n"
            "\n"
            "  \"Password\"=\"5f0e83c2...\"\n"
            "\n"
            "The scramble is keyed by the port's name and the user name: the line fits only that port\n"
            "and that user. It uses the host's built-in scramble start (a host whose registry sets\n"
            "PasswordScrambleStart cannot read it). Needs no running host.\n"
            "\n"
            "With --proxy, the line for the global key (...\\Comstrand\\4.0) beside\n"
            "\"ProxyServerLogin\"=\"LOGIN\": \"ProxyServerPassword\"=\"...\", keyed by the built-in proxy context\n"
            "(a host whose registry sets ProxyServerPasswordContext cannot read it).\n",
    .run = Run,
}};

}  // namespace
