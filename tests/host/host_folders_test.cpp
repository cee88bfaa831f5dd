// The host's socket and folders beside other local users: the host keeps
// them only in a real folder of its own user that no one else may write to,
// its default socket lives where no other user can serve first, and the tool
// speaks only to a host of root's or of its own user. The host runs as its
// own process in namespaces of this program's own: the default paths are
// tried on private mounts of /run and /tmp, never on the machine's.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/network_namespace.h"
#include "tests/support/reachable_programs.h"
#include "tests/support/wait.h"

namespace {

testsupport::OwnNetworkNamespace gNamespace(true);

using testsupport::ChildProcess;
using testsupport::ReachablePrograms;

constexpr char kOutsider[] = "setpriv --reuid 65534 --regid 65534 --clear-groups ";
// A host that should refuse to start but runs is ended after this (the
// exit code then is 124, not the refusal's 1).
constexpr char kRefusedWithin[] = "timeout 120 ";

std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The output (both streams) and exit code of a shell command.
std::pair<std::string, int> Shell(const std::string& command) {
  std::string out;
  int status = -1;
  if (FILE* f = popen((command + " 2>&1").c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, f)) out += buffer;
    status = pclose(f);
  }
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

std::string UserName(uid_t uid) {
  const passwd* p = getpwuid(uid);
  return p != nullptr ? p->pw_name : std::to_string(uid);
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A folder of the test's own, removed with it.
class TempDir {
 public:
  TempDir() {
    char dir[] = "/tmp/host_folders_XXXXXX";
    if (mkdtemp(dir) != nullptr) path_ = dir;
  }
  ~TempDir() {
    if (!path_.empty()) std::system(("rm -rf " + path_).c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Empty tmpfs mounts over /run and /tmp while it lives, in this program's
// own mount namespace only (nothing is mounted where that is not so).
class PrivateRunAndTmp {
 public:
  PrivateRunAndTmp() {
    if (!OwnMountNamespace()) return;
    for (const char* where : {"/run", "/tmp"}) {
      if (mount("tmpfs", where, "tmpfs", 0, std::string(where) == "/tmp" ? "mode=1777" : "mode=0755") != 0) return;
      mounted_.push_back(where);
    }
  }
  ~PrivateRunAndTmp() {
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) umount2(*it, MNT_DETACH);
  }
  bool Ready() const { return mounted_.size() == 2; }

 private:
  // This program was re-executed in its own namespaces by unshare, which
  // its parent (the one that started it) is not in.
  static bool OwnMountNamespace() {
    char mine[64] = {}, parent[64] = {};
    const std::string parentNs = "/proc/" + std::to_string(getppid()) + "/ns/mnt";
    return readlink("/proc/self/ns/mnt", mine, sizeof mine - 1) > 0 &&
           readlink(parentNs.c_str(), parent, sizeof parent - 1) > 0 && std::string(mine) != parent;
  }
  std::vector<const char*> mounted_;
};

bool CanRunAsOtherUsers() { return geteuid() == 0 && testsupport::HaveProgram("setpriv"); }

// A path at --pty-dir or at the socket's folder that is a link, another
// user's, or open to writing by others: the host stops with the path and the
// reason, and changes nothing of what is there.
TEST(HostFolders, ALinkAForeignFolderOrAFolderOthersMayWriteStopsTheHostWithItsReason) {
  if (!testsupport::InOwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own";
  struct Case {
    const char* what;
    bool needsRoot;
    std::function<void(const std::string& dir)> make;  // what the path holds before the host starts
    std::string ptyDir, socket;                        // below the test's folder
    std::string said;                                  // after "comstrand-host: " and the folder's path
    std::string checked;                               // keeps its mode
    mode_t mode;
  };
  const Case cases[] = {
      {"a link at --pty-dir to a file", false,
       [](const std::string& d) {
         std::ofstream(d + "/secret") << "root's\n";
         chmod((d + "/secret").c_str(), 0600);
         symlink((d + "/secret").c_str(), (d + "/ports").c_str());
       },
       "ports", "host.sock", "the pseudo-terminals' folder DIR/ports: is a symbolic link, not a folder", "secret",
       0600},
      {"a link at --pty-dir to a folder", false,
       [](const std::string& d) {
         mkdir((d + "/real").c_str(), 0700);
         symlink("real", (d + "/ports").c_str());
       },
       "ports", "host.sock", "the pseudo-terminals' folder DIR/ports: is a symbolic link, not a folder", "real", 0700},
      {"another user's folder at --pty-dir", true,
       [](const std::string& d) {
         mkdir((d + "/ports").c_str(), 0755);
         chown((d + "/ports").c_str(), 65534, 65534);
       },
       "ports", "host.sock",
       "the pseudo-terminals' folder DIR/ports: is owned by user " + UserName(65534) + ", not by the host's user " +
           UserName(geteuid()),
       "ports", 0755},
      {"a folder its group may write to at --pty-dir", false,
       [](const std::string& d) {
         mkdir((d + "/ports").c_str(), 0700);
         chmod((d + "/ports").c_str(), 0770);
       },
       "ports", "host.sock",
       "the pseudo-terminals' folder DIR/ports: is writable by its group or by others (mode 0770)", "ports", 0770},
      {"a folder anyone may write to at --pty-dir", false,
       [](const std::string& d) {
         mkdir((d + "/ports").c_str(), 0700);
         chmod((d + "/ports").c_str(), 01777);
       },
       "ports", "host.sock",
       "the pseudo-terminals' folder DIR/ports: is writable by its group or by others (mode 1777)", "ports", 01777},
      {"a socket in a folder anyone may write to", false,
       [](const std::string& d) {
         mkdir((d + "/open").c_str(), 0700);
         chmod((d + "/open").c_str(), 0777);
       },
       "links", "open/host.sock", "the socket's folder DIR/open: is writable by its group or by others (mode 0777)",
       "open", 0777},
      {"a socket in a link to a folder", false,
       [](const std::string& d) {
         mkdir((d + "/real").c_str(), 0700);
         symlink("real", (d + "/open").c_str());
       },
       "links", "open/host.sock", "the socket's folder DIR/open: is a symbolic link, not a folder", "real", 0700},
  };
  for (const Case& c : cases) {
    if (c.needsRoot && geteuid() != 0) continue;
    TempDir dir;
    const std::string d = dir.path();
    c.make(d);
    auto [out, code] = Shell(std::string(kRefusedWithin) + COMSTRAND_HOST + " --socket " + d + "/" + c.socket +
                             " --pty-dir " + d + "/" + c.ptyDir);
    std::string said = c.said;
    said.replace(said.find("DIR"), 3, d);
    EXPECT_EQ(code, 1) << c.what << ": " << out;
    EXPECT_NE(out.find("comstrand-host: " + said + "\n"), std::string::npos) << c.what << ": " << out;
    EXPECT_EQ(ModeOf(d + "/" + c.checked), c.mode) << c.what;
    struct stat st {};
    EXPECT_NE(lstat((d + "/real/COM1").c_str(), &st), 0) << c.what << ": a link was made in the link's target";
    EXPECT_NE(lstat((d + "/real/host.sock").c_str(), &st), 0) << c.what << ": a socket was made in the link's target";
  }
}

// A folder above the host's folders or its registry file that another user
// owns or may write to: that user could move the host's folder away and put
// their own in its place, so the host does not start, names the folder, and
// makes nothing. The registry file's own folder is held to the rule of its
// saves. Links on the way count as the folders that hold them; a
// relative path counts from the current folder's.
TEST(HostFolders, AFolderOthersCouldMoveAboveTheHostsFoldersStopsTheHost) {
  if (!testsupport::InOwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own";
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give folders to another user";
  const std::string nobody = UserName(65534);
  constexpr char kCouldNotSave[] =
      ", so the file could not be saved there: move it to a folder only root or the host's user can write";
  struct Case {
    const char* what;
    std::string cwd;   // below the test's folder, where the host starts
    std::string args;  // DIR: the test's folder
    std::string said;  // after "comstrand-host: "
  };
  const Case cases[] = {
      {"--pty-dir in another user's folder", "", "--pty-dir DIR/mallory/ports",
       "the pseudo-terminals' folder DIR/mallory/ports: its parent DIR/mallory is user " + nobody + "'s"},
      {"--pty-dir two folders below another user's", "", "--pty-dir DIR/mallory/roots/ports",
       "the pseudo-terminals' folder DIR/mallory/roots/ports: the folder DIR/mallory on its path is user " + nobody +
           "'s"},
      {"a relative --pty-dir below another user's folder", "mallory/roots", "--pty-dir ports",
       "the pseudo-terminals' folder ports: the folder DIR/mallory on its path is user " + nobody + "'s"},
      {"--pty-dir through a link in another user's folder", "", "--pty-dir DIR/mallory/link/ports",
       "the pseudo-terminals' folder DIR/mallory/link/ports: the folder DIR/mallory on its path is user " + nobody +
           "'s"},
      {"the socket in a folder its group may write to", "", "--socket DIR/shared/own/host.sock",
       "the socket's folder DIR/shared/own: its parent DIR/shared is writable by its group or by others (mode 0775)"},
      {"the socket below another user's sticky folder", "", "--socket DIR/sticky/own/host.sock",
       "the socket's folder DIR/sticky/own: its parent DIR/sticky is user " + nobody + "'s"},
      {"the registry file in another user's folder", "", "--registry DIR/mallory/host.reg",
       "the registry file DIR/mallory/host.reg: its folder DIR/mallory is user " + nobody + "'s" + kCouldNotSave},
      // Saves take no sticky folder, as others still make names there: a
      // file the host could not save is not loaded either, whether it is
      // named there or reached through a link there.
      {"the registry file in root's sticky folder", "", "--registry DIR/shelf/host.reg",
       "the registry file DIR/shelf/host.reg: its folder DIR/shelf is writable by its group or by others (mode 1777)" +
           std::string(kCouldNotSave)},
      {"the registry file through a link beside it in root's sticky folder", "", "--registry DIR/shelf/link.reg",
       "the registry file DIR/shelf/link.reg: its folder DIR/shelf is writable by its group or by others (mode 1777)" +
           std::string(kCouldNotSave)},
      {"the registry file through a link in another user's folder", "", "--registry DIR/mallory/link/host.reg",
       "the registry file DIR/mallory/link/host.reg: the folder DIR/mallory on its path is user " + nobody + "'s"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string d = dir.path();
    auto expand = [&](std::string text) {
      for (size_t at; (at = text.find("DIR")) != std::string::npos;) text.replace(at, 3, d);
      return text;
    };
    // mallory: another user's folder, holding a folder of root's, a link to
    // one and a registry file; shared: root's, open to its group; sticky:
    // another user's, open to all but sticky; shelf: root's, open to all but
    // sticky, holding a registry file and a link to it.
    ASSERT_EQ(std::system(expand("cd DIR && mkdir -m 0755 mallory mallory/roots safe && ln -s ../safe mallory/link && "
                                 "printf 'Windows Registry Editor Version 5.00\\n\\n' >mallory/host.reg && "
                                 "cp mallory/host.reg safe/host.reg && chown 65534:65534 mallory mallory/host.reg && "
                                 "mkdir -m 0775 shared && mkdir -m 1777 sticky && chown 65534:65534 sticky && "
                                 "mkdir -m 1777 shelf && cp safe/host.reg shelf/ && ln -s host.reg shelf/link.reg")
                              .c_str()),
              0);
    const std::string cwd = d + "/" + c.cwd;
    std::string args = c.args;
    if (args.find("--socket") == std::string::npos) args += " --socket DIR/host.sock";
    if (args.find("--pty-dir") == std::string::npos) args += " --pty-dir DIR/ports";
    auto [out, code] = Shell("cd " + cwd + " && " + kRefusedWithin + COMSTRAND_HOST + " " + expand(args));
    EXPECT_EQ(code, 1) << c.what << ": " << out;
    EXPECT_NE(out.find("comstrand-host: " + expand(c.said) + "\n"), std::string::npos) << c.what << ": " << out;
    struct stat st {};
    for (const char* made : {"mallory/ports", "mallory/roots/ports", "safe/ports", "shared/own", "sticky/own",
                             "ports", "host.sock"})
      EXPECT_NE(lstat((d + "/" + made).c_str(), &st), 0) << c.what << ": " << made << " was made";
  }
}

// A socket path is given to connect() whole, and a socket address holds 107
// bytes of it: the host serves a path of 107 bytes, which the tool reaches,
// and refuses one of 108 at its start, as the tool does, in the same words.
TEST(HostFolders, ASocketPathNoClientCouldNameIsRefusedByTheHostAndTheTool) {
  if (!testsupport::InOwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own";
  TempDir dir;
  const std::string d = dir.path();
  auto socketOf = [&](size_t length) { return d + "/" + std::string(length - d.size() - 1, 's'); };
  const std::string longest = socketOf(107), tooLong = socketOf(108), log = d + "/host.log";
  {
    ChildProcess host({"/bin/sh", "-c",
                       std::string("exec ") + COMSTRAND_HOST + " --socket " + longest + " --pty-dir " + d +
                           "/ports 2>" + log});
    ASSERT_TRUE(testsupport::WaitForPath(longest)) << ReadText(log);
    auto [out, code] = Shell(std::string(COMSTRAND_TOOL) + " --socket " + longest + " list");
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("COM1"), std::string::npos) << out;
    EXPECT_EQ(host.Stop(), 0) << ReadText(log);
  }
  const std::string why = "the socket path " + tooLong + " is 108 bytes long: a client can name at most 107\n";
  auto [hostOut, hostCode] =
      Shell(std::string(kRefusedWithin) + COMSTRAND_HOST + " --socket " + tooLong + " --pty-dir " + d + "/ports");
  EXPECT_EQ(hostCode, 1) << hostOut;
  EXPECT_NE(hostOut.find("comstrand-host: " + why), std::string::npos) << hostOut;
  struct stat st {};
  EXPECT_NE(lstat(tooLong.c_str(), &st), 0) << "the host bound a socket no client can reach";
  auto [toolOut, toolCode] = Shell(std::string(COMSTRAND_TOOL) + " --socket " + tooLong + " list");
  EXPECT_EQ(toolCode, 1) << toolOut;
  EXPECT_EQ(toolOut, "comstrand-tool: " + why);
}

// A host run by root serves /run/comstrand/comstrand.sock, in a folder of
// root's that no other user could make or write to first; another user's
// tool finds it there without being told.
TEST(HostFolders, ARootHostsDefaultSocketIsInAFolderOnlyRootCouldMake) {
  if (!testsupport::InOwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own";
  if (!CanRunAsOtherUsers()) GTEST_SKIP() << "needs root and setpriv";
  ReachablePrograms programs({COMSTRAND_HOST, COMSTRAND_TOOL});
  PrivateRunAndTmp mounts;
  if (!mounts.Ready()) GTEST_SKIP() << "no mount namespace of our own";
  std::string why;
  ASSERT_TRUE(programs.Copy(&why)) << why;
  TempDir dir;
  const std::string log = dir.path() + "/host.log";

  // Before the host: another user cannot make its folder, so cannot serve its socket.
  EXPECT_NE(Shell(std::string(kOutsider) + "mkdir /run/comstrand").second, 0);
  ChildProcess host({"/bin/sh", "-c", "exec " + programs(COMSTRAND_HOST) + " 2>" + log});
  ASSERT_TRUE(testsupport::WaitForPath("/run/comstrand/comstrand.sock")) << ReadText(log);
  EXPECT_TRUE(testsupport::WaitFor([&] {
    return ReadText(log).find("serving /run/comstrand/comstrand.sock") != std::string::npos;
  })) << ReadText(log);
  struct stat st {};
  ASSERT_EQ(lstat("/run/comstrand", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_TRUE(testsupport::WaitForPath("/run/comstrand/COM1")) << ReadText(log);

  // While it runs: no other user can take the socket's name or put anything beside it.
  EXPECT_NE(Shell(std::string(kOutsider) + "socat -u UNIX-LISTEN:/run/comstrand/comstrand.sock,unlink-early /dev/null")
                .second,
            0);
  EXPECT_NE(Shell(std::string(kOutsider) + "ln -s /dev/null /run/comstrand/COM9").second, 0);
  // Another user's tool, told nothing, reaches root's host.
  auto [out, code] =
      Shell(std::string(kOutsider) + "env -u XDG_RUNTIME_DIR -u COMSTRAND_SOCKET " + programs(COMSTRAND_TOOL) + " list");
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("COM1"), std::string::npos) << out;
  EXPECT_EQ(host.Stop(), 0) << ReadText(log);
  EXPECT_NE(lstat("/run/comstrand/comstrand.sock", &st), 0) << "the socket stayed after the host stopped";
}

// A host run by another user serves in $XDG_RUNTIME_DIR/comstrand, else in
// /tmp/comstrand-UID, which it makes itself or takes only when it is that
// user's and closed to others; that user's tool finds it in the same place.
TEST(HostFolders, AnotherUsersHostServesItsOwnFolderAndRefusesOneOthersCouldWrite) {
  if (!testsupport::InOwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own";
  if (!CanRunAsOtherUsers()) GTEST_SKIP() << "needs root and setpriv";
  ReachablePrograms programs({COMSTRAND_HOST, COMSTRAND_TOOL});
  PrivateRunAndTmp mounts;
  if (!mounts.Ready()) GTEST_SKIP() << "no mount namespace of our own";
  std::string why;
  ASSERT_TRUE(programs.Copy(&why)) << why;
  const std::string own = "/tmp/comstrand-65534", user = UserName(65534);
  struct Case {
    const char* what;
    std::string before;   // shell commands, as root, before the host starts
    std::string runtime;  // XDG_RUNTIME_DIR, or empty
    std::string socket;   // where it serves; empty: it refuses
    std::string said;     // its reason, when it refuses
  };
  const Case cases[] = {
      {"another user made /tmp/comstrand-UID open to all",
       "mkdir " + own + " && chown 65533:65533 " + own + " && chmod 0777 " + own, "", "",
       "the socket's folder " + own + ": is owned by user " + UserName(65533) + ", not by the host's user " + user},
      {"the host's user left /tmp/comstrand-UID open to all",
       "mkdir " + own + " && chown 65534:65534 " + own + " && chmod 0777 " + own, "", "",
       "the socket's folder " + own + ": is writable by its group or by others (mode 0777)"},
      {"a link at /tmp/comstrand-UID", "mkdir /tmp/elsewhere && chown 65534 /tmp/elsewhere && ln -s elsewhere " + own,
       "", "", "the socket's folder " + own + ": is a symbolic link, not a folder"},
      {"no folder yet", "", "", own + "/comstrand.sock", ""},
      {"a runtime folder", "mkdir -m 0700 /tmp/xdg && chown 65534 /tmp/xdg", "/tmp/xdg",
       "/tmp/xdg/comstrand/comstrand.sock", ""},
  };
  for (const Case& c : cases) {
    std::system("rm -rf /tmp/comstrand-65534 /tmp/elsewhere /tmp/xdg");
    if (!c.before.empty()) {
      ASSERT_EQ(std::system(c.before.c_str()), 0) << c.what;
    }
    TempDir dir;
    const std::string log = dir.path() + "/host.log";
    const std::string env = c.runtime.empty() ? "env -u XDG_RUNTIME_DIR " : "env XDG_RUNTIME_DIR=" + c.runtime + " ";
    const std::string hostCommand = env + kOutsider + programs(COMSTRAND_HOST);
    if (c.socket.empty()) {
      const mode_t before = ModeOf(own);
      auto [out, code] = Shell(kRefusedWithin + hostCommand);
      EXPECT_EQ(code, 1) << c.what << ": " << out;
      EXPECT_NE(out.find("comstrand-host: " + c.said + "\n"), std::string::npos) << c.what << ": " << out;
      EXPECT_EQ(ModeOf(own), before) << c.what;
      continue;
    }
    ChildProcess host({"/bin/sh", "-c", "exec " + hostCommand + " 2>" + log});
    ASSERT_TRUE(testsupport::WaitForPath(c.socket)) << c.what << ": " << ReadText(log);
    const std::string folder = c.socket.substr(0, c.socket.rfind('/'));
    struct stat st {};
    ASSERT_EQ(lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u) << c.what;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << c.what;
    // The host's user's tool finds it where the host put it, and through
    // COMSTRAND_SOCKET.
    for (const std::string& toolEnv : {env, "env -u XDG_RUNTIME_DIR COMSTRAND_SOCKET=" + c.socket + " "}) {
      auto [out, code] = Shell(toolEnv + kOutsider + programs(COMSTRAND_TOOL) + " list");
      EXPECT_EQ(code, 0) << c.what << ": " << toolEnv << out;
      EXPECT_NE(out.find("COM1"), std::string::npos) << c.what << ": " << out;
    }
    EXPECT_EQ(host.Stop(), 0) << c.what << ": " << ReadText(log);
  }
  std::system("rm -rf /tmp/comstrand-65534 /tmp/elsewhere /tmp/xdg");
}

// Whoever serves the socket hears what the tool sends, passwords among it:
// a socket served by another user than root or the tool's own is refused
// before a byte goes out, however it was named.
TEST(HostFolders, TheToolRefusesASocketServedByAnotherUser) {
  if (!CanRunAsOtherUsers() || !testsupport::HaveProgram("socat")) GTEST_SKIP() << "needs root, setpriv and socat";
  ReachablePrograms programs({COMSTRAND_TOOL});
  std::string why;
  ASSERT_TRUE(programs.Copy(&why)) << why;
  TempDir dir;
  const std::string d = dir.path() + "/outsider", socket = d + "/comstrand.sock", heard = d + "/heard";
  chmod(dir.path().c_str(), 0755);
  ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  ASSERT_EQ(chown(d.c_str(), 65534, 65534), 0);
  // The outsider's server counts the bytes of each connection once it ends,
  // one line each.
  ChildProcess outsider({"/bin/sh", "-c",
                         std::string("exec ") + kOutsider + "socat -u UNIX-LISTEN:" + socket +
                             ",perm=0666,fork 'SYSTEM:wc -c >>" + heard + "'"});
  ASSERT_TRUE(testsupport::WaitForPath(socket));
  const std::string expected =
      "comstrand-tool: " + socket + " is served by user " + UserName(65534) + ", not by root or you\n";
  struct Case {
    const char* who;
    std::string command;
  };
  const Case cases[] = {
      {"root, told by --socket", std::string(COMSTRAND_TOOL) + " --socket " + socket + " list"},
      {"root, told by COMSTRAND_SOCKET", "env COMSTRAND_SOCKET=" + socket + " " + COMSTRAND_TOOL + " list"},
      {"another user", "setpriv --reuid 65533 --regid 65533 --clear-groups " + programs(COMSTRAND_TOOL) +
                           " --socket " + socket + " list"},
  };
  for (const Case& c : cases) {
    auto [out, code] = Shell(c.command);
    EXPECT_EQ(code, 1) << c.who << ": " << out;
    EXPECT_EQ(out, expected) << c.who;
  }
  EXPECT_TRUE(testsupport::WaitFor([&] { return ReadText(heard) == "0\n0\n0\n"; }))
      << "what the outsider's server heard on each connection: " << ReadText(heard);
}

}  // namespace
