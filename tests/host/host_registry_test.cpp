// The host's registry file: settings of the wrong type or out of range, and
// a proxy type the ports cannot use, are told at start, one line each, and
// a file that nothing changed is left as it is (its comments and line ends
// too); changes go into the file named at the load, and a file replaced
// since is not written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/wait.h"

namespace {

using testsupport::ChildProcess;

std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(HostRegistry, WrongSettingsLoadWithOneWarningEachAndTheFileStaysAsItWas) {
  char dir[] = "/tmp/host_registry_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string d = dir, reg = d + "/host.reg", log = d + "/host.log";
  const std::string services = "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\CSSerial";
  const std::string ports = "[HKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\Zorvane\\Comstrand\\Ports";
  const std::string text =
      "Windows Registry Editor Version 5.00\r\n\r\n"
      "; a comment the host keeps while nothing changes\r\n" +
      services + "]\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\Terminal Server]\r\n"
      "\"TSAppCompat\"=dword:00000000\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP]\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion]\r\n"
      "\"SystemRoot\"=\"C:\\\\Windows\"\r\n\"CSDVersion\"=\"\"\r\n\r\n" +
      services + "\\Devices\\CSSerial\\2]\r\n\"NTName\"=\"\\\\Device\\\\CSSerial2\"\r\n\"LinkName\"=\"COM3\"\r\n\r\n" +
      services + "\\Devices\\CSSerial\\3]\r\n\"NTName\"=\"\\\\Device\\\\CSSerial3\"\r\n\"LinkName\"=\"COM4\"\r\n\r\n" +
      services + "\\Devices\\CSSerial\\4294967295]\r\n\"NTName\"=\"\\\\Device\\\\CSSerial4294967295\"\r\n\r\n" +
      "[HKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\Zorvane\\Comstrand\\4.0]\r\n\r\n" +
      ports + "\\COM3]\r\n\"ServerAddress\"=\"127.0.0.1[1]\"\r\n\"IncomingPort\"=\"7000\"\r\n\r\n" +
      ports + "\\COM4]\r\n\"ServerAddress\"=\"127.0.0.1[1]\"\r\n\"IncomingPort\"=dword:00100000\r\n"
      "\"Baud\"=dword:ffffffff\r\n\r\n";
  std::ofstream(reg, std::ios::binary) << text;
  {
    ChildProcess host({"/bin/sh", "-c",
                       std::string("exec ") + COMSTRAND_HOST + " --registry " + reg + " --socket " + d +
                           "/host.sock --pty-dir " + d + "/ports 2>" + log});
    ASSERT_TRUE(testsupport::WaitForPath(d + "/ports/COM4")) << ReadText(log);
    EXPECT_EQ(host.Stop(), 0) << ReadText(log);
  }
  const std::string said = ReadText(log);
  EXPECT_EQ(Count(said, "comstrand-host: registry: "), 4u) << said;
  for (const char* line : {
           "Ports\\COM3 \"IncomingPort\": expected a number (dword) from 0 to 65534, found text \"7000\"; its "
           "default is used instead",
           "Ports\\COM4 \"IncomingPort\": expected a number (dword) from 0 to 65534, found the number 0x00100000; "
           "no inbound port is used instead",
           "Ports\\COM4 \"Baud\": expected a number (dword) from 10 to 528000, found the number 0xFFFFFFFF",
           "Devices\\CSSerial\\4294967295: expected a unit number from 0 to 4095; the unit is not made",
       })
    EXPECT_NE(said.find(line), std::string::npos) << line << "\n" << said;
  EXPECT_EQ(said.find("COM0"), std::string::npos) << said;
  EXPECT_EQ(ReadText(reg), text);
  std::system(("rm -rf " + d).c_str());
}

// With the proxy on, a type that is none of the three (in any letter case),
// or none at all, is named at start: the ports go without the proxy.
TEST(HostRegistry, AProxyTypeThePortsCannotUseIsNamedAtStartWhileTheProxyIsOn) {
  struct Case {
    const char* values;  // of the global key
    const char* said;    // after "\4.0 \"ProxyServerType\": "; "" for no line
  };
  const Case cases[] = {
      {"\"ProxyServerEnable\"=dword:00000001\n\"ProxyServerType\"=\"SOCKS5\"\n",
       "\"SOCKS5\" is not SOCKS v4, SOCKS v5 or HTTPS: ports dial their servers without the proxy"},
      {"\"ProxyServerEnable\"=dword:00000001\n",
       "missing, so not SOCKS v4, SOCKS v5 or HTTPS: ports dial their servers without the proxy"},
      {"\"ProxyServerEnable\"=dword:00000001\n\"ProxyServerType\"=\"socks v5\"\n", ""},
      {"\"ProxyServerEnable\"=dword:00000000\n\"ProxyServerType\"=\"SOCKS5\"\n", ""},
  };
  for (const Case& c : cases) {
    char dir[] = "/tmp/host_registry_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string d = dir, reg = d + "/host.reg", log = d + "/host.log";
    std::ofstream(reg) << "Windows Registry Editor Version 5.00\n\n"
                          "[HKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\Zorvane\\Comstrand\\4.0]\n"
                       << c.values << "\n";
    {
      ChildProcess host({"/bin/sh", "-c",
                         std::string("exec ") + COMSTRAND_HOST + " --registry " + reg + " --socket " + d +
                             "/host.sock --pty-dir " + d + "/ports 2>" + log});
      EXPECT_TRUE(testsupport::WaitFor([&] { return ReadText(log).find("serving ") != std::string::npos; }))
          << ReadText(log);
      EXPECT_EQ(host.Stop(), 0) << ReadText(log);
    }
    const std::string said = ReadText(log);
    const std::string line = std::string("\\4.0 \"ProxyServerType\": ") + c.said + "\n";
    if (*c.said != 0) EXPECT_NE(said.find(line), std::string::npos) << c.values << said;
    else EXPECT_EQ(said.find("\"ProxyServerType\""), std::string::npos) << c.values << said;
    std::system(("rm -rf " + d).c_str());
  }
}

// The registry is named through a link that is pointed elsewhere once the
// host runs: an administrator's change goes into the file the link named at
// the load, the new target stays as it was. A file put in the loaded one's
// place is not overwritten, and the host says why.
TEST(HostRegistry, ChangesGoToTheFileNamedAtTheLoadAndNeverIntoAFileReplacingIt) {
  char dir[] = "/tmp/host_registry_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string d = dir, target = d + "/target.reg", other = d + "/other.reg", link = d + "/link.reg",
                    log = d + "/host.log";
  std::ofstream(target, std::ios::binary)
      << "Windows Registry Editor Version 5.00\n\n"
         "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\CSSerial\\Devices\\CSSerial\\2]\n"
         "\"NTName\"=\"\\\\Device\\\\CSSerial2\"\n\"LinkName\"=\"COM3\"\n\n"
         "[HKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\Zorvane\\Comstrand\\Ports\\COM3]\n"
         "\"ServerAddress\"=\"127.0.0.1[1]\"\n\n";
  std::ofstream(other, std::ios::binary) << "another file\n";
  ASSERT_EQ(symlink("target.reg", link.c_str()), 0);
  ChildProcess host({"/bin/sh", "-c",
                     std::string("exec ") + COMSTRAND_HOST + " --registry " + link + " --socket " + d +
                         "/host.sock --pty-dir " + d + "/ports 2>" + log});
  ASSERT_TRUE(testsupport::WaitForPath(d + "/ports/COM3")) << ReadText(log);
  ASSERT_EQ(unlink(link.c_str()), 0);
  ASSERT_EQ(symlink("other.reg", link.c_str()), 0);

  const std::string tool = std::string(COMSTRAND_TOOL) + " --socket " + d + "/host.sock ports ";
  ASSERT_EQ(std::system((tool + "COM3 COM4 >/dev/null").c_str()), 0);
  // The host's saves of that change are done once the file holds it and no
  // new file is being written beside it.
  auto writing = [&] {
    for (const auto& entry : std::filesystem::directory_iterator(d))
      if (entry.path().filename().string().rfind("target.reg.", 0) == 0) return true;
    return false;
  };
  EXPECT_TRUE(testsupport::WaitFor(
      [&] { return ReadText(target).find("CSSerial\\3]") != std::string::npos && !writing(); }))
      << ReadText(target);
  EXPECT_EQ(ReadText(other), "another file\n");

  // Another file in its place: the next change is not saved, and the log says why.
  std::ofstream(d + "/replacing", std::ios::binary) << "replacing\n";
  ASSERT_EQ(std::rename((d + "/replacing").c_str(), target.c_str()), 0);
  ASSERT_EQ(std::system((tool + "COM3 >/dev/null").c_str()), 0);
  const std::string refusal =
      "comstrand-host: not saving " + target + ": another file took its place since it was loaded\n";
  EXPECT_TRUE(testsupport::WaitFor([&] { return ReadText(log).find(refusal) != std::string::npos; }))
      << ReadText(log);
  EXPECT_EQ(host.Stop(), 0) << ReadText(log);
  EXPECT_EQ(ReadText(target), "replacing\n");
  EXPECT_EQ(ReadText(other), "another file\n");
  std::system(("rm -rf " + d).c_str());
}

}  // namespace
