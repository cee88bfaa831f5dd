// TLS settings: the port-then-global lookups, the cipher list, subject
// patterns, and the stored certificate password.
#include "chain/tls_settings.h"

#include <unistd.h>

#include <cstring>
#include <fstream>

#include "chain/ssl_security.h"
#include "chain_registry.h"
#include "core/registry_settings.h"

namespace {

using chaintest::LoadSettings;

TEST(TlsSettings, PortThenGlobalLookups) {
  LoadSettings("\"TLSEnabled\"=dword:00000001\n\"TLSProtocol\"=dword:00000002\n\"TLSCAPath\"=\"/global/ca\"\n"
               "\"TLSDefaultCertificatePath\"=\"/default/cert\"\n",
               "\"TLSMinKeyLength\"=dword:00000080\n\"TLSCertCommonName\"=\"\"\n");
  TLSSettings port("COM7"), global;
  ULONG v = 99;
  EXPECT_TRUE(port.GetTLSEnabled(&v));
  EXPECT_EQ(v, 0u);  // enabled only in the global key: off for the port
  global.GetTLSEnabled(&v);
  EXPECT_EQ(v, 1u);
  port.GetProtocol(&v);
  EXPECT_EQ(v, 2u);
  port.GetMinKeyLength(&v);
  EXPECT_EQ(v, 128u);
  global.GetMinKeyLength(&v);
  EXPECT_EQ(v, 40u);
  port.GetMaxKeyLength(&v);
  EXPECT_EQ(v, 0x7fffffffu);
  port.GetCipherSet(&v);
  EXPECT_EQ(v, 31u);
  char text[64];
  ULONG length = sizeof text;
  EXPECT_TRUE(port.GetCAPath(text, &length));
  EXPECT_STREQ(text, "/global/ca");
  length = sizeof text;
  port.GetCertSubjectField(5, text, &length);
  EXPECT_EQ(length, 0u);  // present and empty
  length = sizeof text;
  port.GetCertSubjectField(0, text, &length);
  EXPECT_EQ(length, kTextAbsent);
  length = sizeof text;
  EXPECT_TRUE(port.GetCertificatePath(text, &length));
  EXPECT_STREQ(text, "/default/cert");
}

TEST(TlsSettings, CipherList) {
  struct {
    ULONG minimum, maximum, set;
    SIZE_T size;
    bool ok;
    const char* list;
  } cases[] = {
      {40, 0x7fffffff, 31, 64, true, "!ADH:RC2:RC4:DES:3DES:AES:@STRENGTH"},
      {56, 128, 0x11, 64, true, "!ADH:RC2:AES:!EXPORT40:!HIGH:@STRENGTH"},
      {40, 0x7fffffff, 0, 64, true, "!ADH:@STRENGTH"},
      {168, 40, 8, 256, true,
       "!ADH:3DES:!MEDIUM:!EXPORT:!DES:!HIGH:!MEDIUM:!EXPORT56:!EDH-RSA-DES-CBC-SHA:!EDH-DSS-DES-CBC-SHA:!DES-CBC-SHA:"
       "@STRENGTH"},
      {40, 0x7fffffff, 31, 40, false, ""},  // the families fit, the strength does not
      {168, 40, 8, 64, false, ""},
  };
  for (const auto& c : cases) {
    char out[256];
    std::memset(out, 'z', sizeof out);
    EXPECT_EQ(TLSSettings::BuildCipherList(c.minimum, c.maximum, c.set, out, c.size), c.ok);
    EXPECT_STREQ(out, c.list);
  }
  char small[8] = "keep";
  EXPECT_FALSE(TLSSettings::BuildCipherList(40, 0x7fffffff, 31, small, 7));
  EXPECT_STREQ(small, "keep");
}

TEST(TlsSettings, SubjectPatterns) {
  struct {
    const char* pattern;
    const char* entry;
    bool match;
  } cases[] = {
      {"%h", "server.test", true},    {"%h", "server.test.evil", false}, {"*.test", "server.test", false},
      {"*.test", "*.test", true},     {"ip-%a", "ip-10.0.0.5", true},    {"%x", "%x", true},
      {"Case", "case", false},        {"%h", "", false},                 {"", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SSLSecurity::MatchPattern(c.pattern, c.entry, "server.test", "10.0.0.5"), c.match)
        << c.pattern << " " << c.entry;
  }
}

TEST(TlsSettings, CertificateCheckAgainstPatterns) {
  LoadSettings("\"TLSCertCommonName\"=\"%h\"\n\"TLSCertCountry\"=\"DE\"\n");
  struct Cert : TlsCertificate {
    const char* cn;
    const char* SubjectEntry(int field) const override { return field == 5 ? cn : field == 0 ? "DE" : nullptr; }
    const char* NotBeforeText() const override { return "Jan  1 00:00:00 2026 GMT"; }
    const char* NotAfterText() const override { return "Jan  1 00:00:00 2027 GMT"; }
    LONG NotBefore() const override { return 1767225600; }
    LONG NotAfter() const override { return 1798761600; }
  } cert;
  SSLSecurity security;
  cert.cn = "server.test";
  EXPECT_TRUE(security.ValidateCertificate(&cert, "server.test", "10.0.0.5"));
  char text[8];
  EXPECT_EQ(security.GetNotAfter(text, sizeof text), 1798761600);
  EXPECT_STREQ(text, "Jan  1 ");
  cert.cn = "other.test";
  EXPECT_FALSE(security.ValidateCertificate(&cert, "server.test", "10.0.0.5"));
  EXPECT_TRUE(security.FieldMatched(0));
  EXPECT_FALSE(security.FieldMatched(5));
  EXPECT_FALSE(security.ValidateCertificate(nullptr, nullptr, nullptr));
  EXPECT_FALSE(security.CertificateInformationPresent());
  EXPECT_EQ(security.PeerSubject(5), nullptr);
}

TEST(TlsSettings, CertificatePasswordInMemoryOrInTheRegistry) {
  LoadSettings("\"TLSCertificateEnabled\"=dword:00000001\n\"TLSCertificatePath\"=\"/c\"\n");
  TLSSettings global;
  char stored[kCertificatePasswordTextSize];
  char clear[128];
  ULONG length = sizeof stored;
  EXPECT_FALSE(global.GetCertificatePassword(stored, &length));
  EXPECT_EQ(length, kTextAbsent);

  // Not persisted: the registry holds an empty text, the memory copy the cipher text.
  ASSERT_TRUE(global.SetCertificatePassword("pass phrase", false));
  char registry[256];
  ASSERT_TRUE(ReadGlobalString("TLSCertificatePassword", registry, sizeof registry, "absent"));
  EXPECT_STREQ(registry, "");
  length = sizeof stored;
  ASSERT_TRUE(global.GetCertificatePassword(stored, &length));
  EXPECT_EQ(length, std::strlen(stored));
  EXPECT_EQ(std::string(stored).find("pass"), std::string::npos);
  ASSERT_TRUE(TLSSettings::PasswordCrypto(false, stored, clear, sizeof clear));
  EXPECT_STREQ(clear, "pass phrase");
  SSLSecurity security;  // reads it back through the reset
  char got[32];
  ASSERT_TRUE(security.GetCertPassword(got, sizeof got));
  EXPECT_STREQ(got, "pass phrase");
  EXPECT_FALSE(security.GetCertPassword(got, 11));
  EXPECT_STREQ(security.CertificatePath(), "/c");

  // Persisted: the registry holds the cipher text, the memory copy is cleared.
  ASSERT_TRUE(global.SetCertificatePassword("other", true));
  ASSERT_TRUE(ReadGlobalString("TLSCertificatePassword", registry, sizeof registry, ""));
  ASSERT_TRUE(TLSSettings::PasswordCrypto(false, registry, clear, sizeof clear));
  EXPECT_STREQ(clear, "other");

  // Empty: the value is deleted.
  EXPECT_TRUE(global.SetCertificatePassword("", true));
  length = sizeof stored;
  EXPECT_FALSE(global.GetCertificatePassword(stored, &length));
  EXPECT_FALSE(global.SetCertificatePassword(std::string(128, 'p').c_str(), true));
}

TEST(TlsSettings, PasswordCryptoLimits) {
  char out[kCertificatePasswordTextSize];
  EXPECT_TRUE(TLSSettings::PasswordCrypto(true, std::string(127, 'p').c_str(), out, sizeof out));
  EXPECT_FALSE(TLSSettings::PasswordCrypto(true, std::string(128, 'p').c_str(), out, sizeof out));
  char clear[128];
  ASSERT_TRUE(TLSSettings::PasswordCrypto(false, out, clear, sizeof clear));
  EXPECT_EQ(std::string(clear), std::string(127, 'p'));
  // A stored text that would decipher to more than the work room is refused.
  EXPECT_FALSE(TLSSettings::PasswordCrypto(false, std::string(216, 'A').c_str(), clear, sizeof clear));
  EXPECT_FALSE(TLSSettings::PasswordCrypto(false, "not base64!", clear, sizeof clear));
}

TEST(TlsSettings, CertificateTestAndFileCheck) {
  std::string path = "/tmp/comstrand-chain-cert-" + std::to_string(getpid());
  EXPECT_EQ(TLSSettings::FileExists(path.c_str()), -1);
  EXPECT_EQ(TLSSettings::TestServerCertificatePassword(path.c_str(), "x"), 1);
  std::ofstream(path) << "certificate";
  EXPECT_EQ(TLSSettings::FileExists(path.c_str()), 0);
  EXPECT_EQ(TLSSettings::TestServerCertificatePassword(path.c_str(), "x"), 3);
  std::remove(path.c_str());
}

}  // namespace
