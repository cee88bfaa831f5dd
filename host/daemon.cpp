// The host program's body.
#include "host/daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "control/refusal_log.h"
#include "host/machine_keys.h"
#include "platform/io/descriptor_reserve.h"
#include "platform/io/errorlog.h"
#include "platform/io/manager.h"
#include "platform/io/process.h"
#include "platform/io/socket_server.h"
#include "platform/io/transport.h"
#include "platform/ke/pool.h"
#include "platform/netio/netio.h"
#include "platform/reg/host.h"
#include "platform/tdi/transport.h"
#include "host/host_folder.h"
#include "host/host_log.h"
#include "host/host_paths.h"
#include "host/pty_ports.h"
#include "host/registry_check.h"
#include "host/user_names.h"

// This program loads the driver: the load builds the driver's global objects
// and its unload destroys them (core/global_objects.h).
extern const bool programLoadsDriver = true;

namespace {

bool gCheckPoolAtExit = false;

// Runs after every global object of the program has been destroyed (it is
// registered before any of them is built): any pool memory still allocated
// then was left behind by the driver.
void CheckPoolAtExit() {
  if (!gCheckPoolAtExit) return;
  bool leaked = false;
  platform::pool::ForEachOutstanding([&](const platform::pool::TagUsage& u) {
    char tag[5];
    platform::pool::TagText(u.tag, tag);
    std::fprintf(stderr, "comstrand-host: pool tag '%s' still has %zu allocation(s), %zu bytes\n", tag,
                 u.allocations, u.bytes);
    leaked = true;
  });
  if (leaked) {
    std::fflush(stderr);
    _exit(1);
  }
}

struct PoolCheckRegistration {
  PoolCheckRegistration() { std::atexit(CheckPoolAtExit); }
};
__attribute__((init_priority(101))) PoolCheckRegistration gPoolCheckRegistration;

// SIGINT and SIGTERM are taken by sigwait in HostMain, never by another
// thread: they are blocked before any global object is built, so that the
// threads some of them start (before HostMain runs) inherit the block too.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

struct StopSignalsBlocked {
  StopSignalsBlocked() {
    sigset_t set = StopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }
};
__attribute__((init_priority(101))) StopSignalsBlocked gStopSignalsBlocked;

}  // namespace

namespace {

constexpr char kProgram[] = "comstrand-host";
constexpr char16_t kServiceName[] = u"CSSerial";
constexpr char16_t kServiceKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\CSSerial";

// The configuration used when no registry file is given.
constexpr char kDefaultRegistry[] = R"(Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\System\CurrentControlSet\Services\CSSerial\Devices\CSSerial\0]
"NTName"="\\Device\\CSSerial0"
"LinkName"="COM1"

[HKEY_LOCAL_MACHINE\System\CurrentControlSet\Services\CSSerial\Devices\CSSerial\1]
"NTName"="\\Device\\CSSerial1"
"LinkName"="COM2"

[HKEY_LOCAL_MACHINE\Software\WOW6432Node\Zorvane\Comstrand\Ports\COM1]
"ServerAddress"="127.0.0.1[7102]"
"TelnetMode"=dword:00000001
"AutoReconnect"=dword:00000001
"InboundEnabled"=dword:00000000

[HKEY_LOCAL_MACHINE\Software\WOW6432Node\Zorvane\Comstrand\Ports\COM2]
"TelnetMode"=dword:00000001
"IncomingPort"=dword:00001bbe
"OutboundEnabled"=dword:00000000
)";

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: %s [--registry FILE] [--socket PATH] [--pty-dir DIR] [--event-log FILE] [--admin-group GROUP]\n"
               "       [--port-group GROUP] [--listen-address ADDRESS]\n"
               "  --registry FILE     registry file (.reg) to load and to write changes back to;\n"
               "                      without it the embedded default configuration is used:\n"
               "                      COM2 listening on 127.0.0.1:7102 (Telnet), COM1 dialling it\n"
               "  --pty-dir DIR       links to the ports' pseudo-terminals, DIR/COM3 -> /dev/pts/N\n"
               "                      (default /run/comstrand for root, else\n"
               "                      $XDG_RUNTIME_DIR/comstrand or /tmp/comstrand-UID)\n"
               "  --socket PATH       device socket (default /run/comstrand/comstrand.sock for root, else\n"
               "                      $XDG_RUNTIME_DIR/comstrand/comstrand.sock or\n"
               "                      /tmp/comstrand-UID/comstrand.sock)\n"
               "                      the folders of both are made when missing; a folder that is a link,\n"
               "                      is another user's or is writable by its group or others stops the host,\n"
               "                      as does one above these or the registry file that others could move\n"
               "  --event-log FILE    append event-log entries to FILE (default: standard error)\n"
               "  --admin-group GROUP members of GROUP (name or number) count as administrators\n"
               "  --port-group GROUP  members of GROUP may open the COM ports (default dialout)\n"
               "  --listen-address ADDRESS\n"
               "                      the IPv4 address inbound ports listen on (default 127.0.0.1;\n"
               "                      0.0.0.0 lets remote devices connect)\n",
               kProgram);
}

// Every line goes through the host's log (host/host_log.h).
void Fail(const std::string& message) { hostlog::Line(message); }
void LogLine(const std::string& line) { hostlog::Line(line); }
// A pseudo-terminal's lines come again as often as a program of the port
// group opens, closes or sets it: a line the same as one in the last 10 s
// is counted, not written again.
void PtyLine(const std::string& line) { hostlog::Repeatable(line); }

using hostnames::GroupName;
using hostnames::UserName;

// What holds a port open: the program and user of each client of the host
// that holds it, as "client 4242 (minicom) of user alice".
std::string Holders(const platform::io::DeviceSocketServer& server, const std::string& path) {
  std::string out;
  for (const platform::io::ProcessRef& p : server.Holders(path)) {
    if (!out.empty()) out += ", ";
    out += "client " + std::to_string(p->ProcessId()) + " (" + hostlog::Escape(p->ImageName()) + ") of user " +
           UserName(p->UserId());
  }
  return out;
}

// A group by name or number.
bool GroupId(const std::string& text, gid_t* gid) {
  if (text.empty()) return false;
  char* end = nullptr;
  unsigned long number = std::strtoul(text.c_str(), &end, 10);
  if (end && *end == 0) {
    *gid = static_cast<gid_t>(number);
    return true;
  }
  group* g = getgrnam(text.c_str());
  if (g == nullptr) return false;
  *gid = g->gr_gid;
  return true;
}

// The user whose request a refusal's event-log entry tells of: the first
// its reason names.
bool RefusedUser(const platform::io::EventLogEntry& e, ULONG* uid) {
  if (e.uniqueErrorValue != kRefusalUniqueValue || e.strings.empty()) return false;
  const std::string& why = e.strings[0];
  for (size_t i = 0; i < why.size(); ++i)
    if (platform::io::UserSidAt(why, i, uid) != 0) return true;
  return false;
}

// What was refused and why: the device and the request, and the reason in
// the driver's words with its users and numbers left out (one user's
// refusals for one cap are one kind however many the user holds).
std::string RefusalKind(const platform::io::EventLogEntry& e) {
  char kind[64];
  std::snprintf(kind, sizeof kind, "request 0x%02X 0x%08X of ", e.majorFunctionCode, e.ioControlCode);
  std::string out = kind + e.source + ": ";
  const std::string& why = e.strings[0];
  for (size_t i = 0; i < why.size();) {
    ULONG uid = 0;
    if (const size_t n = platform::io::UserSidAt(why, i, &uid)) {
      out += "USER";
      i += n;
    } else if (why[i] >= '0' && why[i] <= '9') {
      out += 'N';
      while (i < why.size() && why[i] >= '0' && why[i] <= '9') ++i;
    } else {
      out += why[i++];
    }
  }
  return out;
}

}  // namespace

int HostMain(int argc, char** argv, PDRIVER_INITIALIZE driverEntry, HostMessages* messages) {
  const sigset_t stopSignals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // as the program's start did
  // Whichever way this returns, what the log counted is written.
  struct StopLogAtReturn {
    ~StopLogAtReturn() { hostlog::Stop(); }
  } stopLogAtReturn;
  // Every descriptor the system allows: the socket server keeps a share of
  // them from other users' clients for the host and its administrators.
  platform::io::RaiseDescriptorLimit();

  std::string registryFile, socketPath = hostpaths::DefaultSocket(), eventLog, adminGroup;
  std::string listenAddress = "127.0.0.1", portGroup = "dialout";
  bool portGroupGiven = false;
  std::string ptyDir = hostpaths::DefaultFolder();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    bool ok = true;
    if (a == "--registry") ok = value(&registryFile);
    else if (a == "--socket") ok = value(&socketPath);
    else if (a == "--pty-dir") ok = value(&ptyDir);
    else if (a == "--event-log") ok = value(&eventLog);
    else if (a == "--admin-group") ok = value(&adminGroup);
    else if (a == "--listen-address") ok = value(&listenAddress);
    else if (a == "--port-group") ok = portGroupGiven = value(&portGroup);
    else if (a == "--help" || a == "-h") {
      Usage(stdout);
      return 0;
    } else {
      Fail("unknown option " + a);
      Usage(stderr);
      return 2;
    }
    if (!ok) {
      Fail("option " + a + " needs a value");
      return 2;
    }
  }

  if (!adminGroup.empty()) {
    gid_t gid = 0;
    if (!GroupId(adminGroup, &gid)) {
      Fail("no such group: " + adminGroup);
      return 2;
    }
    platform::io::SetAdministratorGroup(gid);
  }
  // The COM ports are for the administrators and the port group, through
  // the socket and through the pseudo-terminals.
  PtyAccess ptyAccess;
  gid_t portGid = 0;
  const bool havePortGroup = GroupId(portGroup, &portGid);
  if (havePortGroup) {
    platform::io::RestrictPortsToGroup(portGid);
  } else if (portGroupGiven) {
    Fail("no such group: " + portGroup);
    return 2;
  } else {
    platform::io::RestrictPortsToAdministrators();
    Fail("no group " + portGroup + ": the COM ports are for administrators only");
  }
  if (geteuid() == 0) {
    ptyAccess.setOwner = true;
    ptyAccess.group = havePortGroup ? portGid : 0;
    ptyAccess.mode = havePortGroup ? 0660 : 0600;
    ptyAccess.dirMode = 0755;
  } else {
    LogLine("running as user " + UserName(geteuid()) + ", not root: the pseudo-terminals and " + ptyDir +
            " stay this user's; the port group applies to the device socket");
  }

  // A socket path its clients could not reach, the folders on the registry
  // file's path and the folders of the socket and the links: checked before
  // anything else; the last two are made when missing and held open from
  // here on.
  if (const std::string problem = platform::io::user::SocketPathProblem(socketPath); !problem.empty()) {
    Fail(problem);
    return 1;
  }
  const size_t slash = socketPath.rfind('/');
  HostFolder socketFolder, ptyFolder;
  std::string folderError;
  if (!registryFile.empty() && !HostFolder::CheckFileFolders(registryFile, &folderError)) {
    Fail("the registry file " + folderError);
    return 1;
  }
  if (!socketFolder.Open(slash == std::string::npos ? "." : slash == 0 ? "/" : socketPath.substr(0, slash),
                         ptyAccess.dirMode, &folderError)) {
    Fail("the socket's folder " + folderError);
    return 1;
  }
  if (!ptyFolder.Open(ptyDir, ptyAccess.dirMode, &folderError)) {
    Fail("the pseudo-terminals' folder " + folderError);
    return 1;
  }

  in_addr listenOn{};
  if (inet_pton(AF_INET, listenAddress.c_str(), &listenOn) != 1) {
    Fail("not an IPv4 address: " + listenAddress);
    return 2;
  }
  TdiSetListenAddress(ntohl(listenOn.s_addr));

  std::string error;
  if (!LoadMachineKeys(&error)) {
    Fail(error);
    return 1;
  }
  if (!registryFile.empty()) {
    if (access(registryFile.c_str(), R_OK) != 0) {
      Fail("cannot read registry file " + registryFile + ": " + std::strerror(errno));
      return 1;
    }
    if (!platform::reg::LoadFile(registryFile, &error)) {
      Fail(error);
      return 1;
    }
  } else if (!platform::reg::LoadText(kDefaultRegistry, "(embedded default)", &error)) {
    Fail(error);
    return 1;
  }
  for (const std::string& line : CheckRegistrySettings()) Fail("registry: " + line);
  if (!registryFile.empty() && !RegistryDefinesPorts())
    Fail(registryFile + " defines no COM ports: no Devices\\CSSerial\\N keys");
  // TCP/IP settings the registry does not hold come from the host's resolver.
  platform::netio::FillTcpipSettingsFrom(nullptr);

  if (!eventLog.empty() && !hostlog::UseEventLogFile(eventLog, &error)) {
    Fail(error);
    return 1;
  }
  // The driver names users by SID; the log names them by name. A refusal
  // is a user's, collapsed by the user and the request refused.
  platform::io::SetEventLogSink([](const platform::io::EventLogEntry& e) {
    platform::io::EventLogEntry named = e;
    for (std::string& s : named.strings) s = hostnames::NameUsers(s);
    ULONG user = 0;
    if (RefusedUser(e, &user)) hostlog::ClientEventLogEntry(user, RefusalKind(e), named.Text());
    else hostlog::EventLogEntry(named.Text());
  });

  // Registry changes are written back by one thread, atomically.
  std::mutex saveLock;
  std::condition_variable saveCv;
  bool dirty = false, stopping = false;
  std::thread saver;
  if (!registryFile.empty()) {
    platform::reg::SetChangeCallback([&](ULONGLONG) {
      std::lock_guard<std::mutex> hold(saveLock);
      dirty = true;
      saveCv.notify_one();
    });
    saver = std::thread([&] {
      std::unique_lock<std::mutex> hold(saveLock);
      for (;;) {
        saveCv.wait(hold, [&] { return dirty || stopping; });
        if (dirty) {
          dirty = false;
          hold.unlock();
          std::string e;
          if (!platform::reg::SaveFile(registryFile, &e)) Fail(e);
          hold.lock();
        }
        if (stopping && !dirty) return;
      }
    });
  }
  auto stopSaver = [&] {
    if (!saver.joinable()) return;
    platform::reg::SetChangeCallback(nullptr);
    {
      std::lock_guard<std::mutex> hold(saveLock);
      stopping = true;
      saveCv.notify_one();
    }
    saver.join();
  };

  // What the socket server tells comes from its clients: a client may make
  // it come again and again.
  platform::io::DeviceSocketServer server(
      [](const platform::io::Process* client, const char* kind, const std::string& line) {
        if (client != nullptr) hostlog::ClientLine(client->UserId(), kind, line, client->IsAdministrator());
        else hostlog::Repeatable(line);
      });
  // A port's pseudo-terminal refuses opens while the socket's clients hold
  // the port, and names them; the line counts as the holder's.
  struct SocketHolders : PortHolders {
    const platform::io::DeviceSocketServer* server;
    std::string Holders(const std::string& port) override { return ::Holders(*server, "\\\\.\\" + port); }
    void LogRefusal(const std::string& port, const std::string& line) override {
      const auto holders = server->Holders("\\\\.\\" + port);
      if (holders.empty()) return hostlog::Repeatable(line);
      hostlog::ClientLine(holders.front()->UserId(), "pseudo-terminal of " + port + " refusing opens", line,
                          holders.front()->IsAdministrator());
    }
  } socketHolders;
  socketHolders.server = &server;
  PtyPorts ptys(&ptyFolder, &PtyLine, messages, ptyAccess, &socketHolders);
  // A refused open of a port says why, in the log and to the client: the
  // caller may not open ports, or something holds the port already (the
  // port's pseudo-terminal, or the clients named).
  const std::string portGroupName = havePortGroup ? GroupName(portGid) : "";
  server.SetOpenRefused([&ptys, &server, portGroupName](const platform::io::Process& process,
                                                        const std::string& client, const std::string& path,
                                                        NTSTATUS status) -> std::string {
    if (status != STATUS_ACCESS_DENIED) return {};
    const std::string port = path.substr(path.rfind('\\') + 1);
    std::string why;
    if (!platform::io::MayOpenPorts(process)) {
      why = portGroupName.empty() ? "user " + UserName(process.UserId()) +
                                        " is not an administrator of the host, and only they may open its ports"
                                  : "user " + UserName(process.UserId()) + " is not in the port group " +
                                        portGroupName;
    } else if (ptys.Holds(port)) {
      why = "the port's pseudo-terminal " + ptys.Dir() + "/" + port + " holds it";
    } else {
      const std::string holders = Holders(server, path);
      why = "the port is open already: " + (holders.empty() ? "another client of the host" : holders) + " holds it";
    }
    // The kind names the port only when it is one of the host's: the path
    // is the client's.
    const bool ours = ptys.Links().count(ptys.Dir() + "/" + port) != 0;
    hostlog::ClientLine(process.UserId(), ours ? "refused open of " + port : "refused open",
                        port + ": open by " + client + " refused: " + why, process.IsAdministrator());
    return why;
  });

  // The driver is loaded before the socket appears, so that a client that
  // finds the socket finds the devices too.
  PDRIVER_OBJECT driver = nullptr;
  NTSTATUS status = platform::io::LoadDriver(driverEntry, kServiceName, kServiceKey, &driver);
  if (!NT_SUCCESS(status)) {
    char text[64];
    std::snprintf(text, sizeof text, "the driver did not load: status 0x%08X", static_cast<ULONG>(status));
    Fail(text);
    stopSaver();
    return 1;
  }
  if (messages) messages->Start(&LogLine);
  if (!server.Start(socketFolder.Fd(), socketPath.substr(slash + 1), socketPath, &error)) {
    Fail(error);
    platform::io::UnloadDriver(driver);
    if (messages) messages->Stop();
    stopSaver();
    return 1;
  }
  LogLine("driver loaded; serving " + socketPath);
  ptys.Start();
  if (registryFile.empty() && ptys.Links().size() == 2)
    LogLine("try it: /usr/bin/python3 -m serial.tools.miniterm " + ptyDir + "/COM2 in one terminal, " +
            "/usr/bin/python3 -m serial.tools.miniterm " + ptyDir + "/COM1 in another");

  int signal = 0;
  sigwait(&stopSignals, &signal);
  LogLine(std::string(signal == SIGINT ? "SIGINT" : "SIGTERM") + " received; stopping");

  int code = 0;
  ptys.Stop();
  server.Stop();
  for (const std::string& line : platform::io::UnloadDriver(driver)) {
    Fail(line);
    code = 1;
  }
  if (messages) messages->Stop();
  stopSaver();
  hostlog::Stop();
  // The global objects of the driver go with the program; what is still
  // allocated after them is a leak, reported when the program ends.
  gCheckPoolAtExit = true;
  if (code == 0) LogLine("stopped cleanly");
  return code;
}
