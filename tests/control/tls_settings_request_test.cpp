// The control device's TLS settings request through the user-mode API: the
// lengths of every operation, the password's encipherment both ways, storing
// and reading back the certificate password, the certificate test, and what
// a caller outside the host's administrators is refused; and that no reply of
// the control device carries bytes beyond the fields its request defines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "chain/ssl_library.h"
#include "control/control_device.h"
#include "control/control_requests.h"
#include "core/registry_settings.h"
#include "platform/io/manager.h"
#include "platform/io/process.h"
#include "platform/io/transport.h"
#include "platform/io/user.h"
#include "platform/reg/host.h"
#include "tests/support/dirty_memory.h"

namespace {

namespace io = platform::io;

KDevice* gDevice = nullptr;

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  KitInstallDispatch(driver);
  driver->DriverUnload = [](PDRIVER_OBJECT) {
    delete gDevice;
    gDevice = nullptr;
  };
  InitSSLLibrary();
  gDevice = CreateControlDevice(driver, 0);
  return gDevice != nullptr ? gDevice->ConstructorStatus() : STATUS_INSUFFICIENT_RESOURCES;
}

void Put32(std::vector<UCHAR>& b, size_t at, ULONG v) { std::memcpy(b.data() + at, &v, 4); }
ULONG Get32(const std::vector<UCHAR>& b, size_t at) {
  ULONG v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
void PutText(std::vector<UCHAR>& b, size_t at, const std::string& text) {
  std::memcpy(b.data() + at, text.data(), text.size());
}
std::string TextAt(const std::vector<UCHAR>& b, size_t at) { return reinterpret_cast<const char*>(b.data() + at); }

// A request of the op's exact length.
std::vector<UCHAR> Request(ULONG op) {
  std::vector<UCHAR> b(TlsSettingsLength(op) != 0 ? TlsSettingsLength(op) : 16, 0);
  Put32(b, 4, op);
  return b;
}

class TlsSettingsRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::reg::Clear();
    std::string error;
    ASSERT_TRUE(platform::reg::LoadText("Windows Registry Editor Version 5.00\n\n"
                                        "[HKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\Zorvane\\Comstrand\\4.0]\n",
                                        "tls.reg", &error))
        << error;
    io::user::UseInProcess();
    ASSERT_EQ(io::LoadDriver(&Entry, u"CtlTls", u"\\Registry\\Machine\\System\\CtlTls", &driver_), STATUS_SUCCESS);
    h_ = Open();
    ASSERT_NE(h_, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    io::user::UseInProcess();
    EXPECT_TRUE(io::UnloadDriver(driver_).empty());
  }
  static HANDLE Open() {
    return CreateFileA("\\\\.\\CSSerialProxy", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  }
  // The Win32 error (0 on success) and the byte count.
  static DWORD Ioctl(HANDLE h, std::vector<UCHAR>& b, DWORD* got = nullptr) {
    DWORD n = 0;
    BOOL ok = DeviceIoControl(h, CTLIOCTL_TLSSETTINGS, b.data(), static_cast<DWORD>(b.size()), b.data(),
                              static_cast<DWORD>(b.size()), &n, nullptr);
    if (got != nullptr) *got = n;
    return ok ? 0 : GetLastError();
  }
  DWORD Ioctl(std::vector<UCHAR>& b, DWORD* got = nullptr) { return Ioctl(h_, b, got); }

  PDRIVER_OBJECT driver_ = nullptr;
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

TEST_F(TlsSettingsRequestTest, EveryOperationAtItsExactLengthOnly) {
  struct Case {
    ULONG op;
    long delta;  // from the op's exact length
    DWORD error;
  } cases[] = {
      {0, 0, 0}, {0, -1, ERROR_INVALID_PARAMETER}, {0, 1, ERROR_INVALID_PARAMETER},
      {1, 0, 0}, {1, -1, ERROR_INVALID_PARAMETER},
      {2, 0, 0}, {2, 1, ERROR_INVALID_PARAMETER},
      {3, 0, 0}, {3, -1, ERROR_INVALID_PARAMETER},
      {4, 0, ERROR_INVALID_PARAMETER},
      {5, 0, 0}, {5, 1, ERROR_INVALID_PARAMETER},
      {6, 0, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    std::vector<UCHAR> b = Request(c.op);
    b.resize(static_cast<size_t>(static_cast<long>(b.size()) + c.delta));
    DWORD got = 0;
    EXPECT_EQ(Ioctl(b, &got), c.error) << "op " << c.op << " length " << b.size();
    if (c.error == 0) {
      EXPECT_EQ(got, b.size()) << "op " << c.op;
    }
  }
  std::vector<UCHAR> shortest(11, 0);
  EXPECT_EQ(Ioctl(shortest), static_cast<DWORD>(ERROR_GEN_FAILURE));
}

// Op 0: this system's TLS engine names no cipher: an empty list, and the
// result field is left alone.
TEST_F(TlsSettingsRequestTest, CipherNamesAreEmpty) {
  std::vector<UCHAR> b = Request(0);
  Put32(b, 12, 0xA5A5A5A5);
  Put32(b, 16, 0x7fffffff);
  Put32(b, 20, 31);
  b[24] = 'x';
  ASSERT_EQ(Ioctl(b), 0u);
  EXPECT_EQ(TextAt(b, 24), "");
  EXPECT_EQ(Get32(b, 12), 0xA5A5A5A5u);
}

TEST_F(TlsSettingsRequestTest, APasswordEnciphersAndDeciphersAgain) {
  std::vector<UCHAR> b = Request(1);
  Put32(b, 16, 1);
  PutText(b, 20, "hunter2");
  ASSERT_EQ(Ioctl(b), 0u);
  EXPECT_EQ(Get32(b, 12), 1u);
  std::string stored = TextAt(b, 237);
  EXPECT_GT(stored.size(), 100u);
  EXPECT_EQ(stored.find("hunter2"), std::string::npos);

  std::vector<UCHAR> back = Request(1);
  Put32(back, 16, 0);
  PutText(back, 20, stored);
  ASSERT_EQ(Ioctl(back), 0u);
  EXPECT_EQ(Get32(back, 12), 1u);
  EXPECT_EQ(TextAt(back, 237), "hunter2");
}

TEST_F(TlsSettingsRequestTest, TheCertificatePasswordIsStoredEncipheredAndReadBack) {
  std::vector<UCHAR> none = Request(5);
  ASSERT_EQ(Ioctl(none), 0u);
  EXPECT_EQ(Get32(none, 12), 0u) << "nothing stored";
  EXPECT_EQ(TextAt(none, 16), "");

  for (ULONG persist : {1u, 0u}) {
    SCOPED_TRACE(persist ? "stored in the registry" : "kept in memory");
    std::vector<UCHAR> set = Request(2);
    Put32(set, 16, persist);
    PutText(set, 20, "p4ss-word");
    ASSERT_EQ(Ioctl(set), 0u);
    EXPECT_EQ(Get32(set, 12), 1u);
    char value[256] = {};
    ASSERT_TRUE(ReadGlobalString("TLSCertificatePassword", value, sizeof value, "?"));
    if (persist) {
      EXPECT_GT(std::strlen(value), 100u);
      EXPECT_EQ(std::string(value).find("p4ss-word"), std::string::npos);
    } else {
      EXPECT_STREQ(value, "");
    }
    std::vector<UCHAR> get = Request(5);
    ASSERT_EQ(Ioctl(get), 0u);
    EXPECT_EQ(Get32(get, 12), 1u);
    EXPECT_EQ(TextAt(get, 16), "p4ss-word");
  }

  // An empty password deletes it.
  std::vector<UCHAR> clear = Request(2);
  Put32(clear, 16, 1);
  ASSERT_EQ(Ioctl(clear), 0u);
  std::vector<UCHAR> gone = Request(5);
  ASSERT_EQ(Ioctl(gone), 0u);
  EXPECT_EQ(Get32(gone, 12), 0u);
  // A stored value that is empty: result 1 and an empty text.
  WriteGlobalString("TLSCertificatePassword", "");
  std::vector<UCHAR> empty = Request(5);
  ASSERT_EQ(Ioctl(empty), 0u);
  EXPECT_EQ(Get32(empty, 12), 1u);
  EXPECT_EQ(TextAt(empty, 16), "");
}

// Op 3: a missing file is 1; a file that exists cannot be tried without a TLS
// context: 3.
TEST_F(TlsSettingsRequestTest, TheCertificateTestNamesAMissingFile) {
  char dir[] = "/tmp/comstrand-tls-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/server.pem";
  std::ofstream(file) << "not a certificate\n";
  struct {
    std::string path;
    ULONG code;
  } cases[] = {{file, 3}, {std::string(dir) + "/missing.pem", 1}};
  for (const auto& c : cases) {
    std::vector<UCHAR> b = Request(3);
    PutText(b, 16, c.path);
    PutText(b, 528, "secret");
    ASSERT_EQ(Ioctl(b), 0u);
    EXPECT_EQ(Get32(b, 12), c.code) << c.path;
  }
  std::remove(file.c_str());
  rmdir(dir);
}

// Deciphering, storing, testing and reading back the certificate password are
// for the host's administrators; enciphering and the cipher names are not.
TEST_F(TlsSettingsRequestTest, AnOrdinaryUserMayOnlyEncipherAndListCiphers) {
  struct Case {
    const char* what;
    ULONG op;
    ULONG field16;
    DWORD ordinary;
  } cases[] = {
      {"cipher names", 0, 0, 0},
      {"encipher", 1, 1, 0},
      {"decipher", 1, 0, ERROR_ACCESS_DENIED},
      {"store the certificate password", 2, 1, ERROR_ACCESS_DENIED},
      {"test a certificate", 3, 0, ERROR_ACCESS_DENIED},
      {"read the certificate password", 5, 0, ERROR_ACCESS_DENIED},
  };
  auto Run = [&](const io::ProcessRef& caller, bool administrator) {
    io::user::UseTransport(io::user::InProcessTransport(caller));
    HANDLE h = Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    for (const Case& c : cases) {
      std::vector<UCHAR> b = Request(c.op);
      Put32(b, 16, c.field16);
      if (c.op == 2) PutText(b, 20, "x");
      DWORD error = Ioctl(h, b);
      EXPECT_EQ(error, administrator ? 0u : c.ordinary) << c.what;
    }
    CloseHandle(h);
  };
  Run(io::MakeLocalProcess(5201, "user-tool", 1000, 1000, {20, 100}, 1), false);
  Run(io::MakeLocalProcess(5202, "root-tool", 0, 0, {}, 1), true);
}


using Fields = std::vector<std::pair<size_t, size_t>>;  // [from, to)

struct ReplyCase {
  const char* what;
  ULONG code;
  std::function<std::vector<UCHAR>()> request;
  // The reply's defined bytes (the caller's own fields among them).
  std::function<Fields(const std::vector<UCHAR>&)> fields;
  size_t output = 0;  // the caller's output length; 0: as long as the input
};

size_t TextLength(const std::vector<UCHAR>& b, size_t at) {
  size_t n = 0;
  while (at + n < b.size() && b[at + n] != 0) ++n;
  return n;
}

// The reply of one request.
std::vector<UCHAR> Reply(HANDLE h, const ReplyCase& c) {
  std::vector<UCHAR> in = c.request();
  std::vector<UCHAR> out(c.output != 0 ? c.output : in.size(), 0xEE);
  DWORD n = 0;
  EXPECT_TRUE(DeviceIoControl(h, c.code, in.data(), static_cast<DWORD>(in.size()), out.data(),
                              static_cast<DWORD>(out.size()), &n, nullptr))
      << c.what << ": error " << GetLastError();
  EXPECT_EQ(n, out.size()) << c.what;
  out.resize(n);
  return out;
}

// What a reply carries: the fields its request defines and nothing else.
// Each request runs twice, after different work has left different bytes on
// the stack and in the heap; every byte outside the request's fields must be
// zero both times.
TEST_F(TlsSettingsRequestTest, EveryReplyCarriesOnlyTheFieldsItsRequestDefines) {
  HANDLE eventHandle = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(eventHandle, nullptr);
  auto tls = [](ULONG op, std::function<void(std::vector<UCHAR>&)> fill = {}) {
    return [op, fill] {
      std::vector<UCHAR> b(TlsSettingsLength(op), 0);
      Put32(b, 4, op);
      if (fill) fill(b);
      return b;
    };
  };
  // A stored password as op 1 enciphers it, for the deciphering case.
  std::string stored;
  {
    std::vector<UCHAR> b(TlsSettingsLength(1), 0);
    Put32(b, 4, 1);
    Put32(b, 16, 1);
    PutText(b, 20, "hunter2");
    DWORD n = 0;
    ASSERT_TRUE(DeviceIoControl(h_, CTLIOCTL_TLSSETTINGS, b.data(), static_cast<DWORD>(b.size()), b.data(),
                                static_cast<DWORD>(b.size()), &n, nullptr));
    stored = reinterpret_cast<const char*>(b.data() + 237);
    ASSERT_FALSE(stored.empty());
  }
  const HANDLE event = eventHandle;
  const std::vector<ReplyCase> cases = {
      {"cipher names", CTLIOCTL_TLSSETTINGS, tls(0, [](auto& b) { Put32(b, 20, 31); }),
       [](const auto& r) { return Fields{{0, 24}, {24, 24 + TextLength(r, 24)}}; }},
      {"encipher a password", CTLIOCTL_TLSSETTINGS,
       tls(1, [](auto& b) { Put32(b, 16, 1), PutText(b, 20, "hunter2"); }),
       [](const auto& r) { return Fields{{0, 27}, {237, 237 + TextLength(r, 237)}}; }},
      {"decipher a password", CTLIOCTL_TLSSETTINGS, tls(1, [&stored](auto& b) { PutText(b, 20, stored); }),
       [&stored](const auto& r) { return Fields{{0, 20 + stored.size()}, {237, 237 + TextLength(r, 237)}}; }},
      {"read the certificate password", CTLIOCTL_TLSSETTINGS, tls(5),
       [](const auto& r) { return Fields{{0, 16}, {16, 16 + TextLength(r, 16)}}; }},
      {"port counts", CTLIOCTL_PORTCOUNTS, [] { return std::vector<UCHAR>(kPortCountsLength, 0); },
       [](const auto&) { return Fields{{0, 16}}; }},
      // The system buffer beyond the input is the I/O manager's: cleared.
      {"port counts into a longer output", CTLIOCTL_PORTCOUNTS,
       [] { return std::vector<UCHAR>(kPortCountsLength, 0); }, [](const auto&) { return Fields{{0, 16}}; }, 4096},
      {"credential flags", CTLIOCTL_CONFIGURE,
       [] {
         std::vector<UCHAR> b(ConfigureLength(CONFIGURE_CREDENTIALS), 0);
         Put32(b, 8, CONFIGURE_CREDENTIALS);
         Put32(b, 12, 1);
         return b;
       },
       [](const auto&) { return Fields{{0, 24}}; }},
      {"activity status block", CTLIOCTL_ACTIVITYOPEN,
       [event] {
         std::vector<UCHAR> b(24, 0);
         std::memcpy(b.data(), &event, sizeof event);
         return b;
       },
       [](const auto&) { return Fields{{0, 24}}; }},
  };
  for (const ReplyCase& c : cases) {
    std::vector<std::vector<UCHAR>> replies;
    for (unsigned char pattern : {0x5A, 0xA5}) {
      testsupport::DirtyMemory(pattern);
      replies.push_back(Reply(h_, c));
    }
    for (size_t round = 0; round < replies.size(); ++round) {
      std::vector<UCHAR> outside = replies[round];
      for (auto [from, to] : c.fields(outside))
        for (size_t i = from; i < to && i < outside.size(); ++i) outside[i] = 0;
      for (size_t i = 0; i < outside.size(); ++i)
        ASSERT_EQ(outside[i], 0) << c.what << ", call " << round + 1 << ": byte " << i << " is not defined";
    }
  }
  CloseHandle(eventHandle);
}

}  // namespace
