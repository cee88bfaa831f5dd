// The Telnet receive parser with option handlers registered (COM-PORT-OPTION
// in both roles, TERMINAL-TYPE, TERMINAL-SPEED, NEW-ENVIRON), fed arbitrary
// peer bytes in arbitrary segments and read with arbitrary buffer sizes.
#include <cstddef>
#include <cstdint>

#include "redirector/com_port_option.h"
#include "redirector/monitor_telnet.h"
#include "redirector/new_environ_option.h"
#include "redirector/terminal_options.h"
#include "tests/redirector/scripted_socket.h"

namespace {

struct Sink : StreamSocketEventSink {};

struct Owner : ComPortOwner, ConnectionOwner {
  void ModemStateChanged(ULONG, ULONG) override {}
  void ComPortControlNegotiated(bool) override {}
  const char* GetSignature() override { return "fuzz"; }
  void FlowControlSuspended(bool) override {}
  void Log(const char*) override {}
  ConnectionOwner* GetOwner() override { return this; }
  void EngineReady(bool) override {}
  void ReportState(ULONG) override {}
  const char* GetPortName() override { return "COM1"; }
  void SessionStarted(ULONG, ULONG, ULONG) override {}
  void SessionDetail1(ULONG) override {}
  void SessionDetail2(ULONG) override {}
  void BreakReceived() override {}
  void ReportCommErrors(ULONG) override {}
  void RetryPending() override {}
  void RetryEnded() override {}
  void SessionNegotiated() override {}
  void SessionClosed(ULONG, ULONG, const char*) override {}
  void Spare14() override {}
  void SessionFailed(ULONG) override {}
  void ConnectionLost(int) override {}
  void SessionConnected(int, SocketAddress) override {}
  void SetNote(const char*) override {}
  void Spare19() override {}
  void DataReceived() override {}
  void RequestDrain() override {}
};

struct Provider : NewEnvironProvider {
  const char* ValueFor(UCHAR, const char*) override { return "value"; }
};
struct Listener : NewEnvironListener {
  void VariableReceived(UCHAR, const char*, const char*) override {}
};
struct Client : NewEnvironClient {
  void Started() override {}
  void OptionChanged(bool, bool, ULONG) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Sink sink;
  ScriptedFactory factory;
  Owner owner;
  Provider provider;
  Listener listener;
  Client client;
  const uint8_t flags = data[0];
  const size_t segment = 1 + data[1] % 64;
  data += 2;
  size -= 2;

  TelnetPipe* pipe = (flags & 1) ? new MonitorTelnet(&sink, &factory, nullptr, nullptr)
                                 : new TelnetPipe(&sink, &factory, nullptr, nullptr);
  ScriptedSocket* lower = factory.last;
  lower->sendLimit = (flags & 2) ? 7 : -1;
  {
    ComPortOption cpc(pipe, &owner);
    cpc.SetAnsweringRole((flags & 4) != 0);
    TerminalTypeOption type(pipe);
    TerminalSpeedOption speed(pipe);
    NewEnvironOption env(pipe);
    env.AddProvider(&provider);
    env.AddListener(&listener, "TERM");
    env.AddClient(&client);
    pipe->SetCRMode(flags >> 4 & 3);

    SocketAddress a{23, 0x7F000001};
    pipe->ConnectionOpened(0, &a, 23);
    pipe->EnableTelnet((flags & 8) != 0);
    pipe->RequestWill(44);
    pipe->RequestDo(44);
    pipe->RequestDo(0);
    pipe->RequestWill(24);

    for (size_t i = 0; i < size; i += segment) {
      lower->Feed(Bytes(data + i, data + (i + segment < size ? i + segment : size)));
    }
    uint8_t buffer[4096];
    const USHORT sizes[] = {1, 3, 64, 4096};
    for (int round = 0; round < 1024 && lower->Pending() > 0; ++round) {
      if (pipe->Receive(buffer, sizes[round & 3]) < 0) break;
      if (round % 5 == 0) cpc.SetOutboundFlowHardware(), cpc.SetBaudRate(0x1FF);
    }
    pipe->Send(data, static_cast<USHORT>(size < 60000 ? size : 60000));
    pipe->ReadyToSend();
    pipe->ConnectionClosed(0);
  }
  delete pipe;
  return 0;
}
