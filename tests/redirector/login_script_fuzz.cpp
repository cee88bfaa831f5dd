// Fuzz target: what a server sends to a connection that runs its login
// script (prompts split across reads, Telnet bytes, five or more prompts),
// and the server list forms the dial text may take.
#include <cstddef>
#include <cstdint>
#include <string>

#include "redirector/cpc_connection.h"
#include "tests/redirector/session_fakes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sessiontest;
  if (size < 2) return 0;
  static bool manual = (platform::clock::UseManual(), true);
  (void)manual;
  static MutexHolder mutex = [] {
    MutexHolder m = nullptr;
    CreateMutexObject(m);
    return m;
  }();
  ManualTimers timers;
  RecordingOwner owner;
  FakeFactory factory;
  {
    CPCConnection conn(&owner, &factory, &timers.table, &mutex);
    FakeStream* lower = factory.last;
    conn.Reset();
    conn.SetTelnetMode(data[0] & 1 ? TELNET_ON : TELNET_OFF);
    conn.SetPrompts("ogin:|^User|sername:", "assword:|PIN");
    conn.SetCredentials("user", "secret");
    lower->sendLimit = data[1] % 8;  // partial writes too

    // The first line of the input is the dial text.
    size_t at = 2;
    std::string dial;
    while (at < size && data[at] != '\n') dial.push_back(static_cast<char>(data[at++]));
    conn.Dial(dial.data());
    lower->Open(0, 0x7F000001, data[0] & 2 ? 23 : 4000);
    timers.Fire();

    // The rest arrives in pieces, with time passing between them.
    while (at < size && conn.State() == LINK_CONNECTED) {
      size_t n = 1 + data[at] % 64;
      ++at;
      std::string piece(reinterpret_cast<const char*>(data + at), std::min(n, size - at));
      at += piece.size();
      lower->Feed(piece);
      conn.ReadyToReceive();
      conn.ReadyToSend();
      timers.Run(piece.empty() ? 1 : static_cast<unsigned char>(piece[0]) * 2);
    }
    conn.Disconnect();
  }
  return 0;
}
