// The auto-configuration session's receive path fed by a server that says
// anything: Telnet commands and subnegotiations (the signature among them),
// login and password prompts, refusal texts, a modem's answers, in segments
// of any size, with or without the server closing its side afterwards. The
// session runs against a loopback listener of this program on the manual
// clock; every session must end, and nothing it reports may carry the
// credentials it answered with.
//
// The program runs in a network namespace of its own where it can.
#include <netinet/in.h>
#include <poll.h>
#include <sanitizer/lsan_interface.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/io/manager.h"
#include "platform/ke/clock.h"
#include "platform/reg/host.h"
#include "tests/control/session_client.h"
#include "tests/control/session_driver.h"
#include "tests/support/network_namespace.h"
#include "tests/support/wait.h"

namespace {

testsupport::OwnNetworkNamespace gNamespace;

using namespace sessiontest;

constexpr char kUser[] = "fuzzuser7";
constexpr char kPassword[] = "fuzzpass7";
// Manual time moved per quiet look, and the most a session may take: the
// longest rule (a connection that never opens) is five minutes.
constexpr ULONG kStepMs = 1000;
constexpr int kMostSteps = 400;

// The driver stays loaded for the whole run; what it keeps lives in pool
// memory, which the leak checker does not search.
struct Setup {
  Setup() {
    __lsan::ScopedDisabler kept;
    std::string error;
    platform::reg::LoadText(
        "Windows Registry Editor Version 5.00\n\n"
        "[HKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\Zorvane\\Comstrand\\4.0]\n"
        "\"LoginPrompts1\"=\"login:|user:\"\n"
        "\"PasswordPrompts1\"=\"Password:\"\n",
        "fuzz", &error);
    platform::io::user::UseInProcess();
    PDRIVER_OBJECT driver = nullptr;
    if (!NT_SUCCESS(platform::io::LoadDriver(&SessionDriverEntry, u"AutoCfgFuzz",
                                             u"\\Registry\\Machine\\System\\AutoCfgFuzz", &driver)))
      __builtin_trap();
    h = CreateFileA("\\\\.\\CSSerialProxy", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) __builtin_trap();
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 8) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      __builtin_trap();
    port = ntohs(a.sin_port);
    platform::clock::UseManual();
  }
  HANDLE h = INVALID_HANDLE_VALUE;
  int listener = -1;
  int port = 0;
};

// Writes what the server says, segment by segment; false once the session
// has closed the connection.
bool Say(int fd, const uint8_t* data, size_t size, size_t segment) {
  for (size_t at = 0; at < size; at += segment) {
    size_t n = size - at < segment ? size - at : segment;
    if (::send(fd, data + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) return false;
  }
  return true;
}

// A connection waits at the listener.
bool Calling(int listener) {
  pollfd p{listener, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// Reads and drops what the session sent.
void Drain(int fd) {
  char sink[4096];
  while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

// The first byte chooses the request (credentials, the modem probe) and
// whether the server closes its side after speaking; the second the segment
// size; the rest is what the server says.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup* setup = new Setup;
  if (size < 2) return 0;
  const bool credentials = (data[0] & 1) != 0, modem = (data[0] & 2) != 0, closes = (data[0] & 4) != 0;
  const size_t segment = data[1] == 0 ? 1 : data[1];
  data += 2;
  size -= 2;

  auto start = StartRecord(SESSION_SERVER);
  Put32(start, 28, credentials ? 3 : 0);
  start[32] = modem ? 1 : 0;
  if (credentials) {
    PutText(start, 34, kUser);
    PutText(start, 98, kPassword);
  }
  PutText(start, 226, "127.0.0.1[" + std::to_string(setup->port) + "]");
  if (DWORD e = Ioctl(setup->h, start); e != 0) {
    std::fprintf(stderr, "start: %lu\n", static_cast<unsigned long>(e));
    __builtin_trap();
  }

  // The session connects at a time of its own (its states run on timers);
  // the server speaks as soon as the connection is there.
  int server = -1;
  std::vector<Record> records;
  bool ended = false;
  for (int step = 0; step < kMostSteps && !ended; ++step) {
    if (server < 0) {
      if (Calling(setup->listener)) {
        server = ::accept4(setup->listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (server < 0) __builtin_trap();
        if (Say(server, data, size, segment) && closes) ::shutdown(server, SHUT_WR);
      }
    }
    for (Record r = Fetch(setup->h); r.code >= 0 && !ended; r = Fetch(setup->h)) {
      records.push_back(r);
      ended = r.code == 0x7fff;
    }
    if (server >= 0) Drain(server);
    if (!ended) {
      testsupport::WaitUntilIdle();
      if (server < 0 && Calling(setup->listener)) continue;
      platform::clock::Advance(kStepMs);
    }
  }
  if (!ended) __builtin_trap();  // a session that never ends
  if (Stop(setup->h) != 0) __builtin_trap();
  if (server >= 0) ::close(server);
  const std::string said(reinterpret_cast<const char*>(data), size);
  auto quotes = [](const std::string& text, const char* secret) { return text.find(secret) != std::string::npos; };
  if (!quotes(said, kUser) && !quotes(said, kPassword))
    for (const Record& r : records)
      if (r.code != 8 && (quotes(r.text, kUser) || quotes(r.text, kPassword)))
        __builtin_trap();  // an answer reported outside the server's own words
  return 0;
}
