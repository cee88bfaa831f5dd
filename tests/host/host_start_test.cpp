// What the host says when it starts: a registry file that makes no COM port
// is named as such, and the embedded default's hint gives the command the
// README gives, so that both run as written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using testsupport::ChildProcess;

// A file that can't be opened reads as an empty string, so a test can poll a log before the shell
// has created it.
std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A folder of the test's own for one host.
std::string HostDir(const std::string& name) {
  // mkdir fails on a folder that already exists, so each test needs a name of its own.
  const std::string d = testsupport::ProgramTempDir() + "/" + name;
  EXPECT_EQ(mkdir(d.c_str(), 0755), 0) << d;
  return d;
}

bool Said(const std::string& log, const std::string& line) { return log.find(line) != std::string::npos; }

TEST(HostStart, ARegistryFileWithoutUnitKeysIsNamedAsDefiningNoPorts) {
  const std::string d = HostDir("no-units"), reg = d + "/ports.reg", log = d + "/host.log";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // host starts. It has settings for COM3 but no unit key.
  std::ofstream(reg) << "Windows Registry Editor Version 5.00\n\n"
                        "[HKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\Zorvane\\Comstrand\\Ports\\COM3]\n"
                        "\"ServerAddress\"=\"127.0.0.1[4001]\"\n";
  // The shell is there for the redirection; exec then puts the host in its place, so Stop() gets
  // the host's own exit status. The paths go in unquoted and must hold no spaces.
  ChildProcess host({"/bin/sh", "-c",
                     std::string("exec ") + COMSTRAND_HOST + " --registry " + reg + " --socket " + d +
                         "/host.sock --pty-dir " + d + "/ports 2>" + log});
  ASSERT_TRUE(testsupport::WaitFor([&] { return Said(ReadText(log), "serving " + d + "/host.sock"); }))
      << ReadText(log);
  EXPECT_EQ(host.Stop(), 0) << ReadText(log);
  // The closing newline in the expected text proves that nothing follows the reason on that line.
  EXPECT_TRUE(Said(ReadText(log), "comstrand-host: " + reg + " defines no COM ports: no Devices\\CSSerial\\N keys\n"))
      << ReadText(log);
}

TEST(HostStart, TheDefaultsHintGivesTheReadmesCommand) {
  const std::string d = HostDir("default"), log = d + "/host.log";
  ChildProcess host({"/bin/sh", "-c",
                     std::string("exec ") + COMSTRAND_HOST + " --socket " + d + "/host.sock --pty-dir " + d +
                         "/ports 2>" + log});
  ASSERT_TRUE(testsupport::WaitFor([&] { return Said(ReadText(log), "try it:"); })) << ReadText(log);
  EXPECT_EQ(host.Stop(), 0) << ReadText(log);
  // Read once the host has ended, as "try it:" may reach the log before the rest of the hint.
  const std::string said = ReadText(log);
  EXPECT_FALSE(Said(said, "defines no COM ports")) << said;
  const std::string readme = ReadText(testsupport::SourceDir() + "/README.md");
  for (const char* port : {"COM2", "COM1"}) {
    EXPECT_TRUE(Said(said, "/usr/bin/python3 -m serial.tools.miniterm " + d + "/ports/" + port)) << said;
    // The hint names the real folder where the README has DIR: <d>/ports/COM2 against DIR/COM2.
    // The backticks pin both ends of the command.
    EXPECT_TRUE(Said(readme, std::string("`/usr/bin/python3 -m serial.tools.miniterm DIR/") + port + "`"));
  }
}

}  // namespace
