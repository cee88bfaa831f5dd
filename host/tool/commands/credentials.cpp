// `credentials set` / `credentials show`: the pairs the host remembers for
// ports whose AuthSource takes them (1 prompted, 2 last Windows logon). The
// host never hands a password back: `show` says only which pairs are set.
#include <cstdio>

#include "control/control_requests.h"
#include "host/tool/command.h"
#include "host/tool/control.h"
#include "host/tool/interrupt.h"
#include "host/tool/options.h"
#include "host/tool/output.h"
#include "host/tool/secret_input.h"

namespace {

// Stores a user name and password in the host, or reports which pairs it holds, through one
// configure request used in both directions. The number at offset 12 picks the direction: 0
// stores, 1 reads. Set collects and checks both texts before it opens the control device, and from
// the moment the password is read, each later exit that could leave it in memory wipes it first.
// Run only parses the words and chooses between Show and Set.
constexpr size_t kFieldSize = 64;

const tool::Command& Self() { return *tool::FindCommand("credentials"); }

int Show() {
  tool::Device control;
  if (!tool::OpenControl(&control)) return tool::kExitFailed;
  // The answer buffer gets the request's length, and the type code at offset 8 names the
  // credentials record.
  std::vector<UCHAR> request(ConfigureLength(CONFIGURE_CREDENTIALS), 0), answer(request.size());
  tool::Put32(request.data() + 8, CONFIGURE_CREDENTIALS);
  tool::Put32(request.data() + 12, 1);
  // The two flags read below are 32-bit values at 16 and 20, so the answer must reach 24 bytes
  // before either is touched.
  if (!control.Control(CTLIOCTL_CONFIGURE, request, &answer) || answer.size() < 24)
    return tool::ControlFailure("reading the stored credentials", GetLastError());
  std::printf("Windows logon credentials (AuthSource 2): %s\n", tool::Get32(answer.data() + 16) ? "set" : "not set");
  std::printf("prompted credentials (AuthSource 1): %s\n", tool::Get32(answer.data() + 20) ? "set" : "not set");
  return tool::kExitOk;
}

int Set(const tool::Options& options) {
  const bool logon = options.Has("--logon");
  std::string user = options.Value("--user").value_or(""), password;
  // Ctrl-C while the echo is off puts the terminal back before the tool ends.
  tool::CatchInterrupt();
  // Tests whether the option is present, not whether it has text: an explicit empty --user is
  // taken as given and nothing is asked.
  if (!options.Value("--user")) {
    const tool::InputResult asked = tool::AskLine("user: ", false, &user, tool::Interrupted);
    if (asked == tool::InputResult::kStopped) return tool::InterruptedExit();
    if (asked == tool::InputResult::kEnd) return tool::UsageError(Self(), "no user name given");
  }
  // 64 bytes with one kept for the terminator: 63 characters pass, 64 are refused. The same bound
  // applies to the password, and because both are checked here, the PutText results below are not
  // tested.
  if (user.size() >= kFieldSize) return tool::UsageError(Self(), "the user name is longer than 63 characters");
  const tool::InputResult asked = tool::AskLine("password: ", true, &password, tool::Interrupted);
  if (asked == tool::InputResult::kStopped) return tool::InterruptedExit();
  if (asked == tool::InputResult::kEnd) return tool::UsageError(Self(), "no password given");
  if (password.size() >= kFieldSize) {
    tool::Wipe(&password);
    return tool::UsageError(Self(), "the password is longer than 63 characters");
  }
  tool::Device control;
  if (!tool::OpenControl(&control)) {
    tool::Wipe(&password);
    return tool::kExitFailed;
  }
  std::vector<UCHAR> request(ConfigureLength(CONFIGURE_CREDENTIALS), 0), answer(request.size());
  tool::Put32(request.data() + 8, CONFIGURE_CREDENTIALS);
  tool::Put32(request.data() + 12, 0);
  // One byte selects the pair: 1 for the Windows logon credentials, 0 for the prompted ones.
  request[16] = logon ? 1 : 0;
  // The user name fills 20 to 83, so the password begins at 84 and ends at 147.
  tool::PutText(request.data() + 20, kFieldSize, user);
  tool::PutText(request.data() + 84, kFieldSize, password);
  // From here the only copy this function still manages is the one in the request, which must
  // survive until the control call returns.
  tool::Wipe(&password);
  bool ok = control.Control(CTLIOCTL_CONFIGURE, request, &answer);
  // The error is taken before the buffers are cleared, so that no later call can replace it.
  DWORD error = ok ? ERROR_SUCCESS : GetLastError();
  // Cleared on success and on failure alike, ahead of the early return, because the request still
  // holds the password in plain text.
  std::fill(request.begin(), request.end(), 0);
  std::fill(answer.begin(), answer.end(), 0);
  if (!ok) return tool::ControlFailure("storing credentials", error);
  std::printf("stored the %s credentials of user %s\n", logon ? "Windows logon" : "prompted", user.c_str());
  return tool::kExitOk;
}

int Run(const tool::Arguments& args) {
  tool::Options options;
  std::string error;
  if (!options.Parse(args, {{"--user", true}, {"--logon", false}}, &error)) return tool::UsageError(Self(), error);
  const auto& words = options.operands();
  if (words.size() != 1) return tool::UsageError(Self(), "needs set or show");
  if (words[0] == "show") {
    // Set's options are refused here and not ignored, so a mistyped "show --logon" does not look
    // as if it had selected a pair.
    if (options.Has("--user") || options.Has("--logon")) return tool::UsageError(Self(), "show takes no options");
    return Show();
  }
  if (words[0] == "set") return Set(options);
  return tool::UsageError(Self(), "unknown subcommand " + words[0]);
}

const tool::Registration kCredentials{{
    .name = "credentials",
    .synopsis = "credentials set [--user USER] [--logon]\ncredentials show",
    .summary = "stores the credentials the host remembers for ports, or shows which are stored",
    .help = "set    stores a user name and password for the ports whose AuthSource is 1 (prompted\n"
            "       credentials), or with --logon for AuthSource 2 (last Windows logon). The password\n"
            "       is read without echo (from a pipe: the next line); without --user the user name is\n"
            "       asked first. Each is at most 63 characters. For the host's administrators.\n"
            "show   says which of the two pairs are stored; a password is never shown.\n",
    .run = Run,
}};

}  // namespace
