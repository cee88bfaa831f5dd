// comstrand-tool against a host in another process, as a person uses it:
// the port status with a refused and then an accepted connection, the
// terminal's wait for the answer to piped input and its end at a port that
// cannot connect, the trace with its filters, the port list, the
// credential prompter and the scrambled password line, Ctrl-C and errors on
// standard error, and the host's own connection lines.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include "core/password_scramble.h"
#include "core/scramble_settings.h"
#include "platform/io/user.h"
#include "tests/host/tool_host.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback.h"
#include "tests/support/wait.h"

namespace {

using testsupport::PeerProcess;
using testsupport::WaitFor;
using tooltest::Contains;
using tooltest::PortConfig;
using tooltest::ToolHost;

std::string Dword(unsigned v) {
  char text[20];
  std::snprintf(text, sizeof text, "dword:%08x", v);
  return text;
}
std::string Text(const std::string& v) { return "\"" + v + "\""; }
std::string Server(unsigned short port) { return Text("127.0.0.1[" + std::to_string(port) + "]"); }

// A port dialling a plain TCP server.
PortConfig Dialling(unsigned number, unsigned short server) {
  return {number, {{"ServerAddress", Server(server)}, {"TelnetMode", Dword(0)}, {"InboundEnabled", Dword(0)}}};
}

// The login server of the session tests: prompts, then echoes.
std::unique_ptr<PeerProcess> LoginServer(unsigned short* port) {
  auto server = std::make_unique<PeerProcess>(std::vector<std::string>{
      "/usr/bin/python3", testsupport::SourceDir() + "/tests/redirector/login_peer.py", "login: ", "Password: "});
  std::string first = server->ReadLine();
  *port = first.rfind("port ", 0) == 0 ? static_cast<unsigned short>(std::stoi(first.substr(5))) : 0;
  return server;
}

// Every line a stopped tool wrote, for the message of a failed stop.
std::string Drained(PeerProcess& p) {
  for (size_t seen = p.lines.size() + 1; seen != p.lines.size();) {
    seen = p.lines.size();
    p.ReadLine(200);
  }
  std::string all;
  for (const std::string& l : p.lines) all += l + "\n";
  return all;
}

// Whether a line the process wrote holds `text`, reading on until one does.
bool SawLine(PeerProcess& p, const std::string& text) {
  return WaitFor([&] {
    for (const std::string& l : p.lines)
      if (Contains(l, text)) return true;
    p.ReadLine(50);
    return false;
  });
}

// Whether the process has ended (it is left to WaitForExit to reap).
bool Ended(const PeerProcess& p) {
  siginfo_t info{};
  return waitid(P_PID, p.Pid(), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == p.Pid();
}

// The exit status of a process that a signal stopped, as the tool reports it.
constexpr int kStoppedByTerm = 128 + SIGTERM;

std::string Hex(const std::string& s) {
  std::string out;
  char h[3];
  for (unsigned char c : s) {
    std::snprintf(h, sizeof h, "%02x", c);
    out += h;
  }
  return out;
}

// A listener on 127.0.0.1:port (non-blocking), or -1.
int ListenOn(unsigned short port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The test's own handle on a port of the host, through the device socket.
class PortHandle {
 public:
  explicit PortHandle(const ToolHost& host) { platform::io::user::UseSocket(host.Socket()); }
  ~PortHandle() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    platform::io::user::Disconnect();
  }
  bool Open(const std::string& port) {
    h_ = CreateFileA(("\\\\.\\" + port).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    return h_ != INVALID_HANDLE_VALUE;
  }
  bool Write(const std::string& data) {
    DWORD n = 0;
    return WriteFile(h_, data.data(), static_cast<DWORD>(data.size()), &n, nullptr) && n == data.size();
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

TEST(ToolCommands, EveryCommandHasHelpAndABadCommandLineIsAUsageError) {
  ToolHost host;  // no host running: none of these needs one
  for (const char* command : {"list", "terminal", "ioctl", "status", "trace", "ports", "credentials", "prompter",
                              "password"}) {
    auto r = host.Tool(std::string(command) + " --help");
    EXPECT_EQ(r.code, 0) << command;
    EXPECT_TRUE(Contains(r.output, std::string("usage: comstrand-tool ") + command)) << r.output;
  }
  struct {
    const char* args;
    int code;
    const char* says;
  } cases[] = {
      {"", 2, "commands:"},
      {"frobnicate", 2, "unknown command \"frobnicate\""},
      {"status COMX", 2, "not a port name: COMX"},
      {"status --nope", 2, "unknown option --nope"},
      {"ports", 2, "needs the ports to keep"},
      {"password COM3", 2, "needs --user USER"},
      {"credentials", 2, "needs set or show"},
      {"trace --filter", 2, "--filter needs a value"},
      {"status", 1, "is comstrand-host running"},
  };
  for (auto& c : cases) {
    auto r = host.Tool(c.args);
    EXPECT_EQ(r.code, c.code) << c.args << ": " << r.output;
    EXPECT_TRUE(Contains(r.output, c.says)) << c.args << ": " << r.output;
  }
}

TEST(ToolStatus, ShowsARefusedConnectionThenConnectedAndTheHostSaysWhyAsItHappens) {
  unsigned short port = testsupport::FreePort();
  ToolHost host;
  PortConfig com3 = Dialling(3, port);
  com3.values["AutoReconnect"] = Dword(1);
  ASSERT_TRUE(host.Start(tooltest::RegistryText({com3}, {{"MaxReconnectDelay", Dword(1000)}})));
  auto watch = host.ToolProcess("status COM3 --watch");
  ASSERT_TRUE(watch->WaitLine("COM3: closed, lines none; idle"));
  PortHandle app(host);
  ASSERT_TRUE(app.Open("COM3"));

  const std::string refused = "127.0.0.1:" + std::to_string(port) + ": WINSOCK: connection refused";
  EXPECT_TRUE(host.WaitOutput("COM3: " + refused + "; retry in ")) << "the host says why, as it happens";
  EXPECT_TRUE(WaitFor([&] {
    watch->ReadLine(50);
    for (const std::string& l : watch->lines)
      if (Contains(l, "COM3: open") && Contains(l, "last connect: " + refused)) return true;
    return false;
  })) << "--watch writes the port again when it changes";
  // Retries change the status again and again; a block is written only
  // when its lines changed.
  EXPECT_TRUE(host.WaitOutputCount("COM3: " + refused + "; retry in ", 4));
  EXPECT_EQ(watch->Stop(), kStoppedByTerm) << Drained(*watch);
  std::vector<std::string> blocks{""};
  for (const std::string& l : watch->lines) {
    if (l.empty()) blocks.emplace_back();
    else blocks.back() += l + "\n";
  }
  for (size_t i = 1; i < blocks.size(); ++i) EXPECT_NE(blocks[i], blocks[i - 1]) << Drained(*watch);
  tooltest::ToolResult r;
  EXPECT_TRUE(WaitFor([&] {
    r = host.Tool("status COM3");
    return Contains(r.output, "last connect: " + refused);
  })) << r.output;
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(Contains(r.output, "COM3: open")) << r.output;

  // The server comes up on the port that COM3 dials.
  int listener = ListenOn(port);
  ASSERT_GE(listener, 0);
  int accepted = -1;
  ASSERT_TRUE(WaitFor([&] { return (accepted = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0; }, 30000))
      << "the port reconnects once the server is up";
  EXPECT_TRUE(WaitFor([&] {
    r = host.Tool("status");
    return Contains(r.output, "COM3: open") && Contains(r.output, "; connected, remote 127.0.0.1:" + std::to_string(port));
  })) << r.output;
  EXPECT_TRUE(host.WaitOutput("COM3: Connected to 127.0.0.1:" + std::to_string(port)));
  close(accepted);
  close(listener);

  r = host.Tool("status COM9");
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Contains(r.output, "COM9: no such port")) << r.output;
}

// `echo hello | comstrand-tool terminal COM3`: after the end of its input
// the command waits for the answer, so the echo of what it sent is printed.
TEST(ToolTerminal, PipedInputIsFollowedByItsAnswer) {
  if (!testsupport::HaveProgram("socat")) GTEST_SKIP() << "socat missing";
  const unsigned short port = testsupport::FreePort();
  testsupport::ChildProcess echo({"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,fork,reuseaddr",
                                  "EXEC:cat"},
                                 testsupport::ChildProcess::Output::kDiscard);
  ASSERT_TRUE(testsupport::WaitForListener(port));
  ToolHost host;
  ASSERT_TRUE(host.Start(tooltest::RegistryText({Dialling(3, port)})));
  for (const char* quiet : {"", " --quiet-ms 2000"}) {
    FILE* p = popen(("printf 'hello\\n' | " + host.ToolCommand() + " terminal COM3" + quiet + " 2>&1").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    const int status = pclose(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << quiet << ": " << out;
    EXPECT_TRUE(Contains(out, "hello\n")) << quiet << ": " << out;
  }
  auto bad = host.Tool("terminal COM3 --quiet-ms soon");
  EXPECT_EQ(bad.code, 2) << bad.output;
  EXPECT_TRUE(Contains(bad.output, "--quiet-ms takes milliseconds")) << bad.output;
}

// A port that cannot connect ends the terminal at once, in words, even
// while its input goes on; a second run whose failure reads as the first's
// is told as well.
TEST(ToolTerminal, APortThatCannotConnectSaysWhyAndEndsAtOnce) {
  ToolHost host;
  PortConfig retrying = Dialling(6, testsupport::FreePort());
  retrying.values["AutoReconnect"] = Dword(1);
  ASSERT_TRUE(host.Start(tooltest::RegistryText({{5, {{"TelnetMode", Dword(0)}}}, retrying},
                                                {{"MaxReconnectDelay", Dword(1000)}})));
  struct {
    const char* port;
    const char* says;
  } cases[] = {
      {"COM5", "comstrand-tool: COM5: No server specified"},
      {"COM6", "connection refused"},  // and it retries: the first failure ends the command
  };
  for (auto& c : cases) {
    for (int run = 1; run <= 2; ++run) {
      auto terminal = host.ToolProcess(std::string("terminal ") + c.port);  // its input never ends
      const auto started = std::chrono::steady_clock::now();
      ASSERT_TRUE(WaitFor([&] { return Ended(*terminal); })) << c.port << " run " << run;
      const auto took = std::chrono::steady_clock::now() - started;
      EXPECT_EQ(terminal->WaitForExit(), 1) << c.port << " run " << run;
      EXPECT_TRUE(SawLine(*terminal, c.says)) << c.port << " run " << run << ": " << Drained(*terminal);
      EXPECT_TRUE(SawLine(*terminal, std::string("comstrand-tool: ") + c.port + ": ")) << Drained(*terminal);
      // It used to wait 10 s for a connection that could not come.
      EXPECT_LT(took, std::chrono::seconds(5)) << c.port << " run " << run;
    }
  }
}

// Ctrl-C ends each command that waits with 130, once it has closed what it
// holds.
TEST(ToolInterrupt, CtrlCEndsEveryCommandThatWaitsWith130) {
  testsupport::LoopbackListener server;
  ToolHost host;
  ASSERT_TRUE(host.Start(tooltest::RegistryText({Dialling(3, server.port)})));
  struct {
    const char* args;
    const char* ready;  // a line the command writes once it waits
  } cases[] = {
      {"trace", "comstrand-tool: following the trace of every port; Ctrl-C ends"},
      {"status --watch", "COM3: closed"},
      {"prompter", "comstrand-tool: answering credential prompts; Ctrl-C ends"},
      {"terminal COM3", "comstrand-tool: COM3: connected"},
  };
  for (auto& c : cases) {
    auto tool = host.ToolProcess(c.args);
    ASSERT_TRUE(SawLine(*tool, c.ready)) << c.args << ": " << Drained(*tool);
    kill(tool->Pid(), SIGINT);
    EXPECT_TRUE(WaitFor([&] { return Ended(*tool); })) << c.args;
    EXPECT_EQ(tool->WaitForExit(), 130) << c.args << ": " << Drained(*tool);
  }
}

// What went wrong is written to standard error, and nothing of it to
// standard output.
TEST(ToolErrors, GoToStandardError) {
  ToolHost host;
  ASSERT_TRUE(host.Start(tooltest::RegistryText({{5, {{"TelnetMode", Dword(0)}}}})));
  struct {
    const char* args;
    const char* says;
  } cases[] = {
      {"status COM9", "comstrand-tool: COM9: no such port"},
      {"status COM5 COM9", "comstrand-tool: COM9: no such port"},
      {"terminal COM5", "comstrand-tool: COM5: No server specified"},
      {"terminal COM9", "comstrand-tool: cannot open COM9: no such device"},
  };
  for (auto& c : cases) {
    const std::string err = host.Dir() + "/stderr";
    FILE* p = popen((host.ToolCommand() + " " + c.args + " </dev/null 2>" + err).c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    const int status = pclose(p);
    std::ifstream f(err);
    const std::string errors(std::istreambuf_iterator<char>(f), {});
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << c.args;
    EXPECT_TRUE(Contains(errors, c.says)) << c.args << ": " << errors;
    EXPECT_FALSE(Contains(out, c.says)) << c.args << ": " << out;
  }
}

TEST(ToolTrace, ShowsAPortsDataAndItsFiltersNarrowIt) {
  testsupport::LoopbackListener server;
  ToolHost host;
  ASSERT_TRUE(host.Start(tooltest::RegistryText({Dialling(3, server.port), Dialling(4, server.port)})));
  auto all = host.ToolProcess("trace COM3 --data");
  auto narrowed = host.ToolProcess("trace --data --filter marker");
  auto other = host.ToolProcess("trace COM4 --data");
  ASSERT_TRUE(all->WaitLine("comstrand-tool: following the trace of COM3; Ctrl-C ends"));
  ASSERT_TRUE(narrowed->WaitLine("comstrand-tool: following the trace of every port; Ctrl-C ends"));
  ASSERT_TRUE(other->WaitLine("comstrand-tool: following the trace of COM4; Ctrl-C ends"));
  PortHandle app(host);
  ASSERT_TRUE(app.Open("COM3"));
  int peer = server.Accept(10000);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(app.Write("first words"));
  ASSERT_TRUE(app.Write("marker"));
  EXPECT_EQ(testsupport::ReadExactly(peer, 17), "first wordsmarker");

  EXPECT_TRUE(SawLine(*all, "COM3 from port: 66 69 72 73 74 20 77 6f 72 64 73"));
  EXPECT_TRUE(SawLine(*all, "|first words|"));
  EXPECT_TRUE(SawLine(*all, "|marker|"));
  EXPECT_TRUE(SawLine(*all, "COM3 Connected to 127.0.0.1:")) << "messages as text";
  EXPECT_TRUE(SawLine(*narrowed, "|marker|"));
  for (const std::string& l : narrowed->lines) EXPECT_FALSE(Contains(l, "first words")) << l;
  // COM4 never opened: its trace holds nothing of COM3.
  for (const std::string& l : other->lines) EXPECT_FALSE(Contains(l, "COM3")) << l;
  EXPECT_EQ(all->Stop(), kStoppedByTerm);
  EXPECT_EQ(narrowed->Stop(), kStoppedByTerm);
  close(peer);
}

TEST(ToolPorts, AddsAndRemovesAPortWithItsLinkAndRegistryKey) {
  ToolHost host;
  ASSERT_TRUE(host.Start(tooltest::RegistryText({Dialling(1, 1), Dialling(2, 1)})));
  ASSERT_TRUE(tooltest::Exists(host.Link("COM2")) || testsupport::WaitForPath(host.Link("COM2")));
  const std::string unit4 = "Devices\\CSSerial\\4]", unit1 = "Devices\\CSSerial\\1]";

  auto r = host.Tool("ports COM1 COM5");
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(Contains(r.output, "made: COM5")) << r.output;
  EXPECT_TRUE(Contains(r.output, "kept: COM1")) << r.output;
  EXPECT_TRUE(Contains(r.output, "disabled: COM2")) << r.output;
  EXPECT_TRUE(testsupport::WaitForPath(host.Link("COM5")));
  EXPECT_TRUE(WaitFor([&] { return !tooltest::Exists(host.Link("COM2")); }));
  EXPECT_TRUE(WaitFor([&] {
    std::string reg = host.RegistryFile();
    return Contains(reg, unit4) && !Contains(reg, unit1);
  })) << host.RegistryFile();

  r = host.Tool("ports COM1 COM2");
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(Contains(r.output, "enabled: COM2")) << r.output;
  EXPECT_TRUE(Contains(r.output, "disabled: COM5")) << r.output;
  EXPECT_TRUE(WaitFor([&] { return !tooltest::Exists(host.Link("COM5")) && tooltest::Exists(host.Link("COM2")); }));
  EXPECT_TRUE(WaitFor([&] {
    std::string reg = host.RegistryFile();
    return !Contains(reg, unit4) && Contains(reg, unit1);
  })) << host.RegistryFile();

  r = host.Tool("ports COM1 COM2");
  EXPECT_TRUE(Contains(r.output, "no change")) << r.output;
}

TEST(ToolPorts, ARefusedRequestSaysItIsForAdministrators) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
  ToolHost host;
  ASSERT_TRUE(host.Start(tooltest::RegistryText({Dialling(1, 1)})));
  chmod(host.Dir().c_str(), 0755);
  for (const char* args : {"ports COM1", "trace", "prompter"}) {
    FILE* p = popen(("setpriv --reuid=65534 --regid=65534 --clear-groups " + host.ReachableToolCommand() + " " + args +
                     " 2>&1")
                        .c_str(),
                    "r");
    char buf[512] = {};
    std::string out(buf, fread(buf, 1, sizeof buf - 1, p));
    int status = pclose(p);
    EXPECT_EQ(WEXITSTATUS(status), 1) << args;
    EXPECT_TRUE(Contains(out, "permission denied: ") && Contains(out, " is for the host's administrators only"))
        << args << ": " << out;
  }
}

// COM3 logging in to the login server, with credentials asked at each open.
PortConfig PromptingPort(unsigned short server) {
  PortConfig com3 = Dialling(3, server);
  com3.values["AuthSource"] = Dword(4);
  com3.values["LoginPrompts1"] = Text("ogin:");
  com3.values["PasswordPrompts1"] = Text("assword:");
  return com3;
}

TEST(ToolPrompter, AnswersAPortsPromptSoItsOpenGoesOnAndDropsAWithdrawnOne) {
  unsigned short port = 0;
  auto server = LoginServer(&port);
  ASSERT_NE(port, 0);
  ToolHost host;
  PortConfig com3 = PromptingPort(port);
  com3.values["AuthTerminator"] = Text("\\\\r\\\\n");
  ASSERT_TRUE(host.Start(tooltest::RegistryText({com3})));
  auto prompter = host.ToolProcess("prompter");
  ASSERT_TRUE(prompter->WaitLine("comstrand-tool: answering credential prompts; Ctrl-C ends"));

  bool opened = false;
  std::thread app([&] {
    PortHandle handle(host);
    opened = handle.Open("COM3");
  });
  EXPECT_TRUE(prompter->WaitLine("COM3 asks for a user name and password"));
  prompter->Say("operator");
  prompter->Say("s3cret");
  EXPECT_TRUE(prompter->WaitLine("COM3: answered"));
  app.join();
  EXPECT_TRUE(opened);
  EXPECT_TRUE(server->WaitLine("answer " + Hex("operator\r\n")));
  EXPECT_TRUE(server->WaitLine("answer " + Hex("s3cret\r\n")));

  // An open that goes away before it is answered withdraws its question.
  auto asked = [&] {
    int n = 0;
    for (const std::string& l : prompter->lines) n += l == "COM3 asks for a user name and password";
    return n;
  };
  auto opener = host.ToolProcess("terminal COM3");
  EXPECT_TRUE(WaitFor([&] {
    prompter->ReadLine(50);
    return asked() == 2;
  }));
  opener->Stop();
  EXPECT_TRUE(prompter->WaitLine("COM3: the prompt was withdrawn"));
  EXPECT_EQ(prompter->Stop(), kStoppedByTerm);
}

// A prompter fed by a script answers with the lines it was given and ends
// when they are used up, and one whose input is empty ends at once; each
// withdraws from the host, so the next prompter is taken.
TEST(ToolPrompter, EndsAtTheEndOfItsInput) {
  unsigned short port = 0;
  auto server = LoginServer(&port);
  ASSERT_NE(port, 0);
  ToolHost host;
  ASSERT_TRUE(host.Start(tooltest::RegistryText({PromptingPort(port)})));

  auto idle = host.ToolProcess("prompter </dev/null");
  EXPECT_TRUE(idle->WaitLine("end of input: no longer answering prompts"));
  EXPECT_EQ(idle->WaitForExit(), 0);

  std::ofstream(host.Dir() + "/answers") << "operator\ns3cret\n";
  auto scripted = host.ToolProcess("prompter <" + host.Dir() + "/answers");
  ASSERT_TRUE(scripted->WaitLine("comstrand-tool: answering credential prompts; Ctrl-C ends"));
  PortHandle handle(host);
  EXPECT_TRUE(handle.Open("COM3"));
  EXPECT_TRUE(scripted->WaitLine("COM3: answered"));
  EXPECT_TRUE(scripted->WaitLine("end of input: no longer answering prompts"));
  EXPECT_EQ(scripted->WaitForExit(), 0);
  EXPECT_TRUE(server->WaitLine("answer " + Hex("operator\n")));
  EXPECT_TRUE(server->WaitLine("answer " + Hex("s3cret\n")));
}

TEST(ToolCredentials, StoredPromptedCredentialsLogAPortInAndAreNeverShown) {
  unsigned short port = 0;
  auto server = LoginServer(&port);
  ASSERT_NE(port, 0);
  ToolHost host;
  PortConfig com3 = Dialling(3, port);
  com3.values["AuthSource"] = Dword(1);
  com3.values["LoginPrompts1"] = Text("ogin:");
  com3.values["PasswordPrompts1"] = Text("assword:");
  com3.values["AuthTerminator"] = Text("\\\\r\\\\n");
  ASSERT_TRUE(host.Start(tooltest::RegistryText({com3})));

  auto r = host.Tool("credentials show");
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(Contains(r.output, "prompted credentials (AuthSource 1): not set")) << r.output;
  r = host.Tool("credentials set --user operator", "s3cret\n");
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(Contains(r.output, "stored the prompted credentials of user operator")) << r.output;
  r = host.Tool("credentials show");
  EXPECT_TRUE(Contains(r.output, "prompted credentials (AuthSource 1): set")) << r.output;
  EXPECT_TRUE(Contains(r.output, "Windows logon credentials (AuthSource 2): not set")) << r.output;
  EXPECT_FALSE(Contains(r.output, "s3cret"));

  PortHandle app(host);
  ASSERT_TRUE(app.Open("COM3"));
  EXPECT_TRUE(server->WaitLine("answer " + Hex("operator\r\n")));
  EXPECT_TRUE(server->WaitLine("answer " + Hex("s3cret\r\n")));
}

// The proxy's password line: keyed by the proxy's context and login, as the
// host reads the global "ProxyServerPassword".
TEST(ToolPassword, TheProxyLineUnscramblesWithTheProxyLogin) {
  ToolHost tool;
  auto line = tool.Tool("password --proxy --user chainuser", "s3cret\n");
  ASSERT_EQ(line.code, 0) << line.output;
  ASSERT_EQ(line.output.rfind("\"ProxyServerPassword\"=\"", 0), 0u) << line.output;
  std::string value = line.output.substr(23, line.output.find('"', 23) - 23);
  EXPECT_FALSE(Contains(value, "s3cret"));
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, "%s", value.c_str());
  ASSERT_TRUE(UnscramblePassword(kDefaultProxyServerPasswordContext, "chainuser", buffer));
  EXPECT_STREQ(buffer, "s3cret");
  EXPECT_EQ(tool.Tool("password --proxy COM3 --user chainuser", "s3cret\n").code, 2);
}

TEST(ToolPassword, ItsLineLoadedByTheHostLogsThePortIn) {
  ToolHost tool;
  auto line = tool.Tool("password com3 --user operator", "pa ss\"w0rd\n");
  ASSERT_EQ(line.code, 0) << line.output;
  ASSERT_EQ(line.output.rfind("\"Password\"=\"", 0), 0u) << line.output;
  const std::string value = line.output.substr(11, line.output.find('\n') - 11);  // with its quotes
  EXPECT_FALSE(Contains(value, "pa ss")) << "never in the clear";
  EXPECT_NE(value, tool.Tool("password COM4 --user operator", "pa ss\"w0rd\n").output.substr(11, value.size()))
      << "keyed by the port";

  unsigned short port = 0;
  auto server = LoginServer(&port);
  ASSERT_NE(port, 0);
  ToolHost host;
  PortConfig com3 = Dialling(3, port);
  com3.values["Login"] = Text("operator");
  com3.values["Password"] = value;
  com3.values["LoginPrompts1"] = Text("ogin:");
  com3.values["PasswordPrompts1"] = Text("assword:");
  com3.values["AuthTerminator"] = Text("\\\\r\\\\n");
  ASSERT_TRUE(host.Start(tooltest::RegistryText({com3})));
  PortHandle app(host);
  ASSERT_TRUE(app.Open("COM3"));
  EXPECT_TRUE(server->WaitLine("answer " + Hex("operator\r\n")));
  EXPECT_TRUE(server->WaitLine("answer " + Hex("pa ss\"w0rd\r\n")));
}

}  // namespace

namespace {

TEST(HostOutput, ARefusedServerIsLoggedWhileAProgramStillHoldsThePort) {
  // COM3 retries nothing; COM4 retries all the time beside it, so that other
  // messages keep coming while COM3's failure waits for a retry line.
  ToolHost host;
  const unsigned short com4Port = testsupport::FreePort();
  PortConfig com4 = Dialling(4, com4Port);
  com4.values["AutoReconnect"] = Dword(1);
  const unsigned short com3Port = testsupport::FreePort();
  ASSERT_TRUE(host.Start(tooltest::RegistryText({Dialling(3, com3Port), com4},
                                                {{"MaxReconnectDelay", Dword(200)}})));
  ASSERT_TRUE(testsupport::WaitForPath(host.Link("COM3")));
  ASSERT_TRUE(testsupport::WaitForPath(host.Link("COM4")));
  int retrying = open(host.Link("COM4").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(retrying, 0);
  ASSERT_TRUE(host.WaitOutput("COM4: 127.0.0.1:" + std::to_string(com4Port) + ": WINSOCK: connection refused; retry in "));

  int held = open(host.Link("COM3").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(held, 0);
  EXPECT_TRUE(host.WaitOutput("COM3: 127.0.0.1:" + std::to_string(com3Port) + ": WINSOCK: connection refused"))
      << "written while the program holds COM3";
  for (const std::string& line : host.Output()) EXPECT_FALSE(Contains(line, "COM3: closed")) << line;
  close(held);
  close(retrying);
}

TEST(HostOutput, AFailedOpenNamesItsStatusAndAPortHeldByItsPseudoTerminalSaysSo) {
  testsupport::LoopbackListener server;
  ToolHost host;
  ASSERT_TRUE(host.Start(tooltest::RegistryText({Dialling(3, testsupport::FreePort()), Dialling(4, server.port)},
                                                {{"DeferredPortOpen", Dword(1)}})));
  ASSERT_TRUE(testsupport::WaitForPath(host.Link("COM3")));
  ASSERT_TRUE(testsupport::WaitForPath(host.Link("COM4")));

  // A program opens COM3's pseudo-terminal; the deferred open fails as the
  // server refuses, and the host names the port's status.
  int refused = open(host.Link("COM3").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(refused, 0);
  EXPECT_TRUE(host.WaitOutput("COM3: cannot open the port: Server refused connection"));
  close(refused);

  // COM4's pseudo-terminal holds its port: a tool's open is refused, and
  // both the tool and the host say why.
  int held = open(host.Link("COM4").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(held, 0);
  ASSERT_TRUE(host.WaitOutput("COM4: opened"));
  auto r = host.Tool("terminal COM4");
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Contains(r.output, "cannot open COM4: access denied: the port's pseudo-terminal " + host.Link("COM4") +
                                     " holds it"))
      << r.output;
  EXPECT_TRUE(host.WaitOutput("COM4: open by client ")) << "the host names the holder";
  EXPECT_TRUE(host.WaitOutput("(comstrand-tool) refused: the port's pseudo-terminal " + host.Link("COM4") +
                              " holds it"));
  close(held);
}

}  // namespace
