// `prompter`: registers with the host as the credential prompter and asks
// at the terminal for the user name and password of every port that
// prompts at its open (AuthSource 4). A question whose prompt is withdrawn
// (the port closed, or the host stopped waiting) is dropped.
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "control/control_requests.h"
#include "host/tool/command.h"
#include "host/tool/control.h"
#include "host/tool/interrupt.h"
#include "host/tool/options.h"
#include "host/tool/output.h"
#include "host/tool/secret_input.h"

namespace {

// RTCCommand
constexpr ULONG RTCIOCTL_ENABLEPROMPT = 0, RTCIOCTL_GETNEXTPROMPT = 1, RTCIOCTL_GETNEXTCANCEL = 2,
                RTCIOCTL_CREDENTIALS = 3;
// The offsets and lengths describe one record layout: the port at bytes 12 to 47, the id at 48 to
// 55, the user name at 56 to 119 and the password at 120 to 183. A fetched prompt stops after the
// id, which gives its 56 bytes.
constexpr ULONG kEnableLength = 12, kGetNextLength = 56, kCredentialsLength = 192;
constexpr ULONG kPortField = 12, kPortFieldSize = 36, kIdField = 48, kUserField = 56, kPasswordField = 120,
                kTextFieldSize = 64;
// A registration still pending after this time counts as accepted, so a longer wait only delays
// the start, while a refusal slower than this would be missed at first.
constexpr DWORD kRegistrationWaitMs = 300;

// The name has to match the one in kPrompter below, because the result is dereferenced without a
// check.
const tool::Command& Self() { return *tool::FindCommand("prompter"); }

struct Prompt {
  std::string port;
  ULONG64 id;
  // Both parts must match, so the withdrawal of one prompt leaves a later prompt of the same port
  // alone when its id differs.
  bool operator==(const Prompt& o) const { return port == o.port && id == o.id; }
};

// What the fetching threads hand to the asking one.
class Board {
 public:
  // Printing takes the same lock as the queue, so lines from the fetching threads and the asking
  // one do not mix. The flush shows the line at once even when output is a pipe.
  void Say(const std::string& line) {
    std::lock_guard<std::mutex> hold(lock_);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
  // A prompt that could not be answered: on standard error.
  void Warn(const std::string& line) {
    std::lock_guard<std::mutex> hold(lock_);
    // What was said before goes out first, so the two streams keep their order on a shared
    // terminal.
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", tool::kProgram, line.c_str());
  }
  void Add(const Prompt& p) {
    std::lock_guard<std::mutex> hold(lock_);
    waiting_.push_back(p);
    changed_.notify_all();
  }
  // A withdrawal: a waiting question goes; the current one is dropped.
  void Withdraw(const Prompt& p) {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it)
      if (*it == p) {
        waiting_.erase(it);
        std::printf("%s: the prompt was withdrawn\n", p.port.c_str());
        std::fflush(stdout);
        return;
      }
    // The question being asked cannot be removed from here. The mark is polled by the stop check
    // in Answer, and asking_ keeps a withdrawal that arrives after Done from marking anything.
    if (asking_ && current_ == p) currentWithdrawn_ = true;
  }
  void Stop(const std::string& why) {
    std::lock_guard<std::mutex> hold(lock_);
    // The first reason stands: once stopped, a later call changes nothing, so the empty reason
    // given at shutdown cannot erase a real failure. An empty reason means a normal end.
    if (!failure_.empty() || stopped_) return;
    failure_ = why;
    stopped_ = true;
    changed_.notify_all();
  }
  bool Stopped() {
    std::lock_guard<std::mutex> hold(lock_);
    return stopped_;
  }
  std::string Failure() {
    std::lock_guard<std::mutex> hold(lock_);
    return failure_;
  }
  // The next question; false when stopping, with *inputEnded set when
  // standard input ended with no question waiting.
  bool Next(Prompt* p, bool* inputEnded) {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      // Stopping comes before waiting questions, and waiting questions come before the end of
      // input, so a queued prompt is still handed out after input has ended.
      if (stopped_ || tool::Interrupted()) return false;
      if (!waiting_.empty()) break;
      if (tool::InputEnded()) {
        *inputEnded = true;
        return false;
      }
      // Add and Stop wake this wait, but nothing here signals the condition on Ctrl-C or the end
      // of input. The 100 ms step is what gets those two checked again.
      changed_.wait_for(hold, std::chrono::milliseconds(100));
    }
    *p = waiting_.front();
    // The question moves from the queue to current_ under one hold of the lock, so Withdraw finds
    // it in one place or the other and never in between.
    waiting_.pop_front();
    current_ = *p;
    asking_ = true;
    currentWithdrawn_ = false;
    return true;
  }
  bool CurrentWithdrawn() {
    std::lock_guard<std::mutex> hold(lock_);
    return currentWithdrawn_;
  }
  void Done() {
    std::lock_guard<std::mutex> hold(lock_);
    asking_ = false;
  }

 private:
  // Guards every field below and the printing. No method calls another one of this class while
  // holding it, which would deadlock.
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Prompt> waiting_;
  Prompt current_;
  bool asking_ = false, currentWithdrawn_ = false, stopped_ = false;
  std::string failure_;
};

std::vector<UCHAR> Command(ULONG command, ULONG length) {
  std::vector<UCHAR> b(length, 0);
  // The command sits at byte 4 and all the other bytes stay zero until the caller fills them in.
  tool::Put32(b.data() + 4, command);
  return b;
}

// Fetches prompts or withdrawals until the handle's requests are cancelled.
void Fetch(tool::Device* control, ULONG command, Board* board) {
  for (;;) {
    std::vector<UCHAR> request = Command(command, kGetNextLength), answer(kGetNextLength);
    if (!control->Control(CTLIOCTL_CREDENTIALPROMPT, request, &answer)) {
      DWORD e = GetLastError();
      // An abort is how the cancel at the end of Run shows up here, so it stops the board without
      // a failure text. Every other error becomes the text that Run reports.
      if (e == ERROR_OPERATION_ABORTED) board->Stop("");
      else if (e == ERROR_ACCESS_DENIED) board->Stop("the host does not take this tool as its prompter");
      else board->Stop("waiting for prompts: " + tool::ErrorText(e));
      return;
    }
    // A shorter answer does not reach the end of the id, so it is passed over and the next one is
    // asked for.
    if (answer.size() < kGetNextLength) continue;
    Prompt p{tool::GetText(answer.data() + kPortField, kPortFieldSize), tool::Get64(answer.data() + kIdField)};
    if (command == RTCIOCTL_GETNEXTPROMPT) board->Add(p);
    else board->Withdraw(p);
  }
}

// Asks for one prompt's answer and sends it; false when input ended.
bool Answer(tool::Device* control, Board* board, const Prompt& p) {
  board->Say(p.port + " asks for a user name and password");
  // Polled while a line is awaited, so Ctrl-C, a lost host or a withdrawal ends the question
  // without a key being pressed.
  auto stop = [&] { return tool::Interrupted() || board->Stopped() || board->CurrentWithdrawn(); };
  std::string user, password;
  tool::InputResult r = tool::AskLine(p.port + " user: ", false, &user, stop);
  // The password is asked only after a complete user line, and r is reused, so the checks below
  // cover whichever question came last.
  if (r == tool::InputResult::kLine) r = tool::AskLine(p.port + " password: ", true, &password, stop);
  if (r == tool::InputResult::kEnd) return false;
  if (r == tool::InputResult::kStopped) {
    tool::Wipe(&password);
    if (board->CurrentWithdrawn()) board->Say(p.port + ": the prompt was withdrawn");
    // True even on Ctrl-C or a stopped board: Next checks both itself and ends the loop in Run.
    return true;
  }
  // Each field has 64 bytes and one is kept for the closing zero: 63 characters pass, 64 are
  // refused here before anything is sent.
  if (user.size() >= kTextFieldSize || password.size() >= kTextFieldSize) {
    tool::Wipe(&password);
    board->Warn(p.port + ": not sent: the user name and the password take at most 63 characters");
    return true;
  }
  std::vector<UCHAR> request = Command(RTCIOCTL_CREDENTIALS, kCredentialsLength), answer(kCredentialsLength);
  // Port and id are copied back from the prompt, so the answer names the very question it belongs
  // to.
  tool::PutText(request.data() + kPortField, kPortFieldSize, p.port);
  tool::Put64(request.data() + kIdField, p.id);
  tool::PutText(request.data() + kUserField, kTextFieldSize, user);
  tool::PutText(request.data() + kPasswordField, kTextFieldSize, password);
  tool::Wipe(&password);
  bool ok = control->Control(CTLIOCTL_CREDENTIALPROMPT, request, &answer);
  // Taken before the clearing and printing below, since later calls may change the thread's last
  // error.
  DWORD error = ok ? ERROR_SUCCESS : GetLastError();
  std::fill(request.begin(), request.end(), 0);
  std::fill(answer.begin(), answer.end(), 0);
  if (ok) board->Say(p.port + ": answered");
  else if (error == ERROR_INVALID_PARAMETER) board->Say(p.port + ": the prompt is no longer waiting (timed out or withdrawn)");
  else board->Warn(p.port + ": the answer was refused: " + tool::ErrorText(error));
  return true;
}

int Run(const tool::Arguments& args) {
  if (!args.empty()) return tool::UsageError(Self(), "takes no arguments");
  tool::Device control;
  if (!tool::OpenControl(&control)) return tool::kExitFailed;

  // The registration stays pending for as long as this tool is the prompter.
  std::vector<UCHAR> enable = Command(RTCIOCTL_ENABLEPROMPT, kEnableLength);
  // The pending request keeps using ov and the enable buffer, so Run must not return before that
  // request has completed.
  OVERLAPPED ov{};
  DWORD got = 0;
  BOOL done = DeviceIoControl(control.handle(), CTLIOCTL_CREDENTIALPROMPT, enable.data(), kEnableLength,
                              enable.data(), kEnableLength, &got, &ov);
  if (!done && GetLastError() == ERROR_IO_PENDING)
    done = GetOverlappedResultEx(control.handle(), &ov, &got, kRegistrationWaitMs, 0);
  // Only a timeout means registered. A request that completed, even with success, is no longer
  // held by the host, and having no error of its own it is reported as ERROR_GEN_FAILURE.
  if (done || GetLastError() != WAIT_TIMEOUT) {
    DWORD error = done ? ERROR_GEN_FAILURE : GetLastError();
    if (error == ERROR_ACCESS_DENIED) {
      // Refused: another prompter is registered, or this user may not be one.
      tool::Device probe;
      std::vector<UCHAR> harmless(ConfigureLength(16), 0), none;
      tool::Put32(harmless.data() + 8, 16);
      // A second request on its own handle tells the two refusals apart: denied as well, it is
      // this user who lacks the right; with any other outcome the other prompter is blamed.
      if (probe.Open(tool::kControlDevice) && !probe.Control(CTLIOCTL_CONFIGURE, harmless, &none) &&
          GetLastError() == ERROR_ACCESS_DENIED)
        return tool::ControlFailure("answering credential prompts", ERROR_ACCESS_DENIED);
      return tool::FailWith("another prompter is already registered with the host");
    }
    return tool::ControlFailure("registering as the prompter", error);
  }

  tool::CatchInterrupt();
  Board board;
  std::fprintf(stderr, "%s: answering credential prompts; Ctrl-C ends\n", tool::kProgram);
  // Both threads hold pointers to control and board, which are locals here, so every way out from
  // this point has to pass the joins.
  std::thread prompts(Fetch, &control, RTCIOCTL_GETNEXTPROMPT, &board);
  std::thread cancels(Fetch, &control, RTCIOCTL_GETNEXTCANCEL, &board);
  Prompt p;
  bool inputEnded = false;
  while (board.Next(&p, &inputEnded)) {
    bool more = Answer(&control, &board, p);
    board.Done();
    if (!more) {
      // Input ended in the middle of a question, and Next, which would have set this, is not
      // called again.
      inputEnded = true;
      break;
    }
  }
  if (inputEnded) board.Say("end of input: no longer answering prompts");
  // Stopped before the cancel, so errors the cancel causes in the fetching threads are not
  // recorded as a failure.
  board.Stop("");
  CancelIo(control.handle());
  // Waits without limit until the registration has let go of ov and its buffer.
  GetOverlappedResultEx(control.handle(), &ov, &got, INFINITE, 0);
  prompts.join();
  cancels.join();
  // Read after the joins, when no thread can still set it. A failure outranks Ctrl-C, and Ctrl-C
  // outranks the plain end of input.
  std::string failure = board.Failure();
  if (!failure.empty()) return tool::FailWith(failure);
  if (tool::Interrupted()) return tool::InterruptedExit();
  return tool::kExitOk;
}

const tool::Registration kPrompter{{
    .name = "prompter",
    .synopsis = "prompter",
    .summary = "answers the credential prompts of ports that ask at their open (AuthSource 4)",
    .help = "Registers with the host as its one credential prompter. When a port whose AuthSource is 4\n"
            "is opened, asks here for the user name and the password (read without echo; from a\n"
            "pipe, the next two lines) and sends them; the port's open then goes on with them:\n"
            "\n"
            "  COM3 asks for a user name and password\n"
            "  COM3 user: operator\n"
            "  COM3 password:\n"
            "  COM3: answered\n"
            "\n"
            "A question is dropped when its prompt is withdrawn (the port was closed, or the host\n"
            "stopped waiting after 60 s and went on with empty credentials). For the host's\n"
            "administrators. Runs until Ctrl-C (exit status 130) or the end of its input (exit status\n"
            "0); exit status 1 when the host refused it or went away.\n",
    .run = Run,
}};

}  // namespace
