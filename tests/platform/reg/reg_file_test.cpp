// Registry files: exact round trips, the encodings Windows writes, refusal of
// malformed files with nothing loaded, and the atomic save into the file
// named at the load, refused when that file or its folder is no longer safe.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/reg/host.h"
#include "platform/reg/reg_file.h"
#include "tests/platform/reg/reg_test_util.h"

using namespace regtest;
namespace fs = std::filesystem;

namespace {

// Every kind of value, a default value, escapes, non-ASCII key and value
// names (one outside the basic plane), an empty key and a wrapped hex list,
// exactly as SaveText writes them.
const std::string kCanonical =
    "Windows Registry Editor Version 5.00\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\Software]\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Gr\xc3\xb6\xc3\x9f" "e]\n"
    "@=\"default text\"\n"
    "\"Text\"=\"say \\\"hi\\\" to C:\\\\temp\"\n"
    "\"\xe7\xab\xaf\xe5\x8f\xa3 \xf0\x9f\x94\x8c\"=dword:0000abcd\n"
    "\"Empty\"=\"\"\n"
    "\"Path\"=hex(2):25,00,53,00,79,00,73,00,74,00,65,00,6d,00,52,00,6f,00,6f,00,74,\\\n"
    "  00,25,00,00,00\n"
    "\"List\"=hex(7):43,00,4f,00,4d,00,31,00,00,00,43,00,4f,00,4d,00,32,00,00,00,00,\\\n"
    "  00\n"
    "\"Bytes\"=hex:00,01,7f,80,ff\n"
    "\"None\"=hex(0):\n"
    "\"Big\"=hex(b):01,00,00,00,00,00,00,80\n"
    "\"NoNul\"=hex(1):41,00\n"
    "\"ShortDword\"=hex(4):01,02\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Gr\xc3\xb6\xc3\x9f" "e\\Empty key]\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\System]\n"
    "\"A\"=dword:ffffffff\n"
    "\n";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Utf16LeWithBom(const std::u16string& text) {
  std::string out = "\xff\xfe";
  for (char16_t c : text) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

class RegFileTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    dir_ = fs::temp_directory_path() / ("reg_file_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // Saves go only into a folder that no one else may write to.
    fs::permissions(dir_, fs::perms::owner_all);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    RegistryTest::TearDown();
  }
  std::string PathOf(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

TEST_F(RegFileTest, WrittenFileComesBackByteForByteWithEveryValueIntact) {
  std::string error;
  ASSERT_TRUE(platform::reg::LoadText(kCanonical, "canonical.reg", &error)) << error;
  EXPECT_EQ(platform::reg::SaveText(), kCanonical);

  // The values as a driver sees them.
  Key key;
  ASSERT_EQ(Open(key, u"\\Registry\\Machine\\software\\GRÖSSE", KEY_READ), STATUS_OBJECT_NAME_NOT_FOUND);
  ASSERT_EQ(Open(key, u"\\Registry\\Machine\\software\\GRÖßE", KEY_READ), STATUS_SUCCESS);
  Read r = Get(key.get(), u"端口 🔌");
  EXPECT_EQ(r.type, REG_DWORD);
  EXPECT_EQ(r.data, Dword(0xABCD));
  r = Get(key.get(), u"List");
  EXPECT_EQ(r.type, REG_MULTI_SZ);
  EXPECT_EQ(r.data, (std::vector<UCHAR>{'C', 0, 'O', 0, 'M', 0, '1', 0, 0, 0, 'C', 0, 'O', 0, 'M', 0, '2', 0, 0, 0, 0, 0}));
  r = Get(key.get(), u"");
  EXPECT_EQ(r.type, REG_SZ);
  EXPECT_EQ(r.data, Sz(u"default text"));
  EXPECT_EQ(Get(key.get(), u"Text").data, Sz(u"say \"hi\" to C:\\temp"));
  EXPECT_EQ(Get(key.get(), u"Path").type, REG_EXPAND_SZ);
  EXPECT_EQ(Get(key.get(), u"Path").data, Sz(u"%SystemRoot%"));
  EXPECT_EQ(Get(key.get(), u"None").type, REG_NONE);
  EXPECT_TRUE(Get(key.get(), u"None").data.empty());
  EXPECT_EQ(Get(key.get(), u"Bytes").data, (std::vector<UCHAR>{0, 1, 0x7F, 0x80, 0xFF}));

  // Through a file on disk, into an empty store and out again.
  std::string path = PathOf("machine.reg");
  ASSERT_TRUE(platform::reg::SaveFile(path, &error)) << error;
  EXPECT_EQ(ReadAll(path), kCanonical);
  platform::reg::Clear();
  ASSERT_TRUE(platform::reg::LoadFile(path, &error)) << error;
  EXPECT_EQ(platform::reg::SaveText(), kCanonical);
}

TEST_F(RegFileTest, DriverWrittenNamesAndTextsSurviveASaveAndLoad) {
  Key sw;
  ASSERT_EQ(Create(sw, u"\\Registry\\Machine\\Software"), STATUS_SUCCESS);
  const std::u16string lone = std::u16string(u"lone ") + static_cast<char16_t>(0xD800) + u" surrogate";
  const std::u16string odd = u"Name with \\ and \" and ] and \r inside";
  ASSERT_EQ(Set(sw.get(), lone, REG_SZ, Sz(lone)), STATUS_SUCCESS);
  ASSERT_EQ(Set(sw.get(), odd, REG_SZ, Sz(u"two\r\nlines")), STATUS_SUCCESS);
  ASSERT_EQ(Set(sw.get(), u"Inner NUL", REG_SZ, {'a', 0, 0, 0, 'b', 0, 0, 0}), STATUS_SUCCESS);
  Key sub;
  ASSERT_EQ(Create(sub, u"[odd] key ;", nullptr, sw.get()), STATUS_SUCCESS);
  std::string first = platform::reg::SaveText();
  platform::reg::Clear();
  std::string error;
  ASSERT_TRUE(platform::reg::LoadText(first, "again.reg", &error)) << error;
  EXPECT_EQ(platform::reg::SaveText(), first);
  ASSERT_EQ(Open(sw, u"\\Registry\\Machine\\Software", KEY_READ), STATUS_SUCCESS);
  EXPECT_EQ(Get(sw.get(), lone).data, Sz(lone));
  EXPECT_EQ(Get(sw.get(), odd).data, Sz(u"two\r\nlines"));
  EXPECT_EQ(Get(sw.get(), u"inner nul").data, (std::vector<UCHAR>{'a', 0, 0, 0, 'b', 0, 0, 0}));
  EXPECT_EQ(Open(sub, u"[ODD] KEY ;", KEY_READ, sw.get()), STATUS_SUCCESS);
}

// Windows writes UTF-16LE with a byte-order mark and CRLF line ends, wraps
// hex lists with a trailing comma and backslash, and may use capitals.
TEST_F(RegFileTest, ReadsWhatTheRegistryEditorWrites) {
  std::u16string windows =
      u"Windows Registry Editor Version 5.00\r\n"
      u"\r\n"
      u"; exported settings\r\n"
      u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Dienst]\r\n"
      u"\"Größe\"=DWORD:0000000A\r\n"
      u"\"Liste\"=hex(7):41,00,00,00,\\\r\n"
      u"  42,00,00,00,00,00\r\n"
      u"\"Bin\"=hex(3):FF, 0e\r\n"
      u"\r\n";
  std::string error;
  ASSERT_TRUE(platform::reg::LoadText(Utf16LeWithBom(windows), "export.reg", &error)) << error;
  std::string fromUtf16 = platform::reg::SaveText();
  EXPECT_EQ(fromUtf16,
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Dienst]\n"
            "\"Gr\xc3\xb6\xc3\x9f" "e\"=dword:0000000a\n"
            "\"Liste\"=hex(7):41,00,00,00,42,00,00,00,00,00\n"
            "\"Bin\"=hex:ff,0e\n\n");
  // The same file in UTF-8 with a byte-order mark loads the same.
  platform::reg::Clear();
  std::string utf8 = "\xef\xbb\xbf";
  for (char16_t c : windows) {
    if (c < 0x80) {
      utf8.push_back(static_cast<char>(c));
    } else {
      utf8.push_back(static_cast<char>(0xC0 | c >> 6));
      utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  ASSERT_TRUE(platform::reg::LoadText(utf8, "export8.reg", &error)) << error;
  EXPECT_EQ(platform::reg::SaveText(), fromUtf16);
}

TEST_F(RegFileTest, LoadingMergesIntoTheStore) {
  Key sw;
  ASSERT_EQ(Create(sw, u"\\Registry\\Machine\\Software"), STATUS_SUCCESS);
  ASSERT_EQ(Set(sw.get(), u"Kept", REG_DWORD, Dword(1)), STATUS_SUCCESS);
  ASSERT_EQ(Set(sw.get(), u"Replaced", REG_DWORD, Dword(2)), STATUS_SUCCESS);
  std::string error;
  ASSERT_TRUE(platform::reg::LoadText("Windows Registry Editor Version 5.00\n"
                                      "[HKEY_LOCAL_MACHINE\\software]\n\"REPLACED\"=\"now text\"\n",
                                      "merge.reg", &error))
      << error;
  EXPECT_EQ(Get(sw.get(), u"Kept").data, Dword(1));
  EXPECT_EQ(Get(sw.get(), u"Replaced").type, REG_SZ);
}

TEST_F(RegFileTest, MalformedFileIsRefusedWithItsLineAndNothingIsLoaded) {
  const std::string header = "Windows Registry Editor Version 5.00\n";
  const std::string good = "[HKEY_LOCAL_MACHINE\\Software\\Loaded]\n\"ok\"=dword:00000001\n";
  struct Case {
    std::string text;
    int line;
    const char* reason;
  } cases[] = {
      {"REGEDIT4\n" + good, 1, "not a registry file"},
      {header + "\"early\"=\"x\"\n", 2, "before the first key"},
      {header + good + "\"n\"=dword:123456789\n", 4, "dword"},
      {header + good + "\"n\"=dword:\n", 4, "dword"},
      {header + good + "\"n\"=hex:01,2g\n", 4, "hex data"},
      {header + good + "\"n\"=hex:01,,02\n", 4, "hex data"},
      {header + good + "\"n\"=hex:01,\\\n  02,\\\n  0x3\n", 4, "hex data"},
      {header + good + "\"n\"=hex:01,\\", 4, "continuation"},
      {header + good + "\"n\"=hex(7:00\n", 4, "hex("},
      {header + good + "\"n\"=\"open\n", 4, "closing quote"},
      {header + good + "\"n\"=\"bad \\n escape\"\n", 4, "escape"},
      {header + good + "\"n\"=\"x\" extra\n", 4, "after the closing quote"},
      {header + good + "\"n\"\n", 4, "'='"},
      {header + good + "\"n\"=\n", 4, "no data"},
      {header + good + "\"n\"=qword:1\n", 4, "unknown value data"},
      {header + good + "\"n\"=-\n", 4, "deletion"},
      {header + good + "[-HKEY_LOCAL_MACHINE\\Software]\n", 4, "deletion"},
      {header + good + "[HKEY_CURRENT_USER\\Software]\n", 4, "HKEY_LOCAL_MACHINE"},
      {header + good + "[HKEY_LOCAL_MACHINE\\\\x]\n", 4, "empty key name"},
      {header + good + "[HKEY_LOCAL_MACHINE\\x\n", 4, "']'"},
      {header + good + "junk\n", 4, "expected a key line"},
      {header + good + "\n\n\"n\"=\"caf\xc3\"\n", 6, "UTF-8"},
      {header + good + "\"n\"=\"\xed\xa0\"\n", 4, "UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    EXPECT_FALSE(platform::reg::LoadText(c.text, "/etc/comstrand/bad.reg", &error));
    EXPECT_EQ(error.rfind("/etc/comstrand/bad.reg:" + std::to_string(c.line) + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    Key k;
    EXPECT_EQ(Open(k, u"\\Registry\\Machine\\Software", KEY_READ), STATUS_OBJECT_NAME_NOT_FOUND);
  }
  // UTF-16 cut in half a character.
  std::string error;
  EXPECT_FALSE(platform::reg::LoadText(Utf16LeWithBom(u"Windows Registry Editor Version 5.00\r\n\r\n") + "x",
                                       "half.reg", &error));
  EXPECT_EQ(error.rfind("half.reg:3: ", 0), 0u) << error;
  EXPECT_FALSE(platform::reg::LoadFile(PathOf("missing.reg"), &error));
  EXPECT_NE(error.find("missing.reg"), std::string::npos) << error;
}

TEST_F(RegFileTest, SaveReplacesTheFileWholeAndKeepsItsMode) {
  std::string path = PathOf("machine.reg");
  {
    std::ofstream(path) << "old contents\n";
  }
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  std::string error;
  ASSERT_TRUE(platform::reg::LoadText(kCanonical, "canonical.reg", &error)) << error;
  ASSERT_TRUE(platform::reg::SaveFile(path, &error)) << error;
  EXPECT_EQ(ReadAll(path), kCanonical);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << "a temporary file was left";

  // A name the format cannot hold: the save is refused and the file stays.
  Key sw;
  ASSERT_EQ(Create(sw, u"\\Registry\\Machine\\Software"), STATUS_SUCCESS);
  ASSERT_EQ(Set(sw.get(), u"two\nlines", REG_DWORD, Dword(1)), STATUS_SUCCESS);
  EXPECT_FALSE(platform::reg::SaveFile(path, &error));
  EXPECT_NE(error.find("HKEY_LOCAL_MACHINE\\Software"), std::string::npos) << error;
  EXPECT_EQ(ReadAll(path), kCanonical);
  // A directory that does not exist.
  EXPECT_FALSE(platform::reg::SaveFile(PathOf("no/such/dir.reg"), &error));
}

// A save that would write what the file holds writes nothing (its comment
// stays); a change is written with the file's own CR LF line ends, through
// a symlink into its target.
TEST_F(RegFileTest, SavesOnlyChangesWithTheFilesLineEndsIntoASymlinksTarget) {
  const std::string target = PathOf("target.reg"), link = PathOf("link.reg");
  const std::string original =
      "Windows Registry Editor Version 5.00\r\n\r\n; kept while nothing changes\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Kept]\r\n\"A\"=dword:00000001\r\n\r\n";
  std::ofstream(target, std::ios::binary) << original;
  ASSERT_EQ(::symlink("target.reg", link.c_str()), 0);
  std::string error;
  ASSERT_TRUE(platform::reg::LoadFile(link, &error)) << error;
  ASSERT_TRUE(platform::reg::SaveFile(link, &error)) << error;
  EXPECT_EQ(ReadAll(target), original);

  Key kept;
  ASSERT_EQ(Create(kept, u"\\Registry\\Machine\\Software\\Kept"), STATUS_SUCCESS);
  ASSERT_EQ(Set(kept.get(), u"B", REG_DWORD, Dword(2)), STATUS_SUCCESS);
  ASSERT_TRUE(platform::reg::SaveFile(link, &error)) << error;
  struct stat st;
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
  const std::string written = ReadAll(target);
  EXPECT_NE(written.find("\"A\"=dword:00000001\r\n\"B\"=dword:00000002\r\n"), std::string::npos) << written;
  size_t lines = 0, crlf = 0;
  for (size_t i = 0; i < written.size(); ++i) {
    lines += written[i] == '\n';
    crlf += written[i] == '\n' && i > 0 && written[i - 1] == '\r';
  }
  EXPECT_EQ(crlf, lines);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2) << "a temporary file was left";
}

// The file is the one its name led to at the load: a link pointed elsewhere
// afterwards leaves the new target alone and stays as it was pointed.
TEST_F(RegFileTest, ALinkRepointedAfterTheLoadIsNotWrittenThrough) {
  const std::string target = PathOf("target.reg"), other = PathOf("other.reg"), link = PathOf("link.reg");
  std::ofstream(target, std::ios::binary)
      << "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software]\n\n";
  std::ofstream(other, std::ios::binary) << "not a registry file\n";
  ASSERT_EQ(::chmod(other.c_str(), 0600), 0);
  ASSERT_EQ(::symlink("target.reg", link.c_str()), 0);
  std::string error;
  ASSERT_TRUE(platform::reg::LoadFile(link, &error)) << error;
  ASSERT_EQ(::unlink(link.c_str()), 0);
  ASSERT_EQ(::symlink("other.reg", link.c_str()), 0);

  Key sw;
  ASSERT_EQ(Create(sw, u"\\Registry\\Machine\\Software"), STATUS_SUCCESS);
  ASSERT_EQ(Set(sw.get(), u"A", REG_DWORD, Dword(7)), STATUS_SUCCESS);
  ASSERT_TRUE(platform::reg::SaveFile(link, &error)) << error;
  EXPECT_NE(ReadAll(target).find("\"A\"=dword:00000007"), std::string::npos) << ReadAll(target);
  EXPECT_EQ(ReadAll(other), "not a registry file\n");
  struct stat st;
  ASSERT_EQ(::stat(other.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(fs::read_symlink(link), "other.reg");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3) << "a temporary file was left";
}

// After the load, the file is replaced, removed or given away, or its folder
// opened to others: the save is refused with the reason and writes nothing.
TEST_F(RegFileTest, ASaveIsRefusedWithItsReasonWhenTheFileOrItsFolderChangedSinceTheLoad) {
  struct Case {
    const char* change;
    bool needsRoot;
    std::function<void(const std::string& folder, const std::string& file)> make;
    const char* reason;
  };
  const Case cases[] = {
      {"another file renamed over it", false,
       [](const std::string&, const std::string& file) {
         std::ofstream(file + ".other", std::ios::binary) << "another file\n";
         ::rename((file + ".other").c_str(), file.c_str());
       },
       "another file took its place since it was loaded"},
      {"removed", false, [](const std::string&, const std::string& file) { ::unlink(file.c_str()); },
       "the file was removed since it was loaded"},
      {"given to another user", true,
       [](const std::string&, const std::string& file) { ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0); },
       "its owner changed since it was loaded (user 0, now user 65534)"},
      {"its folder given to another user", true,
       [](const std::string& folder, const std::string&) { ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0); },
       "its folder is owned by user 65534, who could put another file in its place"},
      {"its folder writable by others", false,
       [](const std::string& folder, const std::string&) { ::chmod(folder.c_str(), 0777); },
       "its folder is writable by its group or by others, who could put another file in its place"},
      {"its folder writable by its group", false,
       [](const std::string& folder, const std::string&) { ::chmod(folder.c_str(), 0770); },
       "its folder is writable by its group or by others, who could put another file in its place"},
      {"its folder open to all but sticky", false,
       [](const std::string& folder, const std::string&) { ::chmod(folder.c_str(), 01777); },
       "its folder is writable by its group or by others, who could put another file in its place"},
  };
  int n = 0;
  for (const Case& c : cases) {
    if (c.needsRoot && ::geteuid() != 0) continue;
    platform::reg::Clear();
    const std::string folder = PathOf("case" + std::to_string(n++)), file = folder + "/host.reg";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    std::ofstream(file, std::ios::binary) << "Windows Registry Editor Version 5.00\n\n";
    std::string error;
    ASSERT_TRUE(platform::reg::LoadFile(file, &error)) << error;
    c.make(folder, file);
    const std::string before = ReadAll(file);
    Key sw;
    ASSERT_EQ(Create(sw, u"\\Registry\\Machine\\Software"), STATUS_SUCCESS);
    EXPECT_FALSE(platform::reg::SaveFile(file, &error)) << c.change;
    EXPECT_EQ(error, "not saving " + file + ": " + c.reason) << c.change;
    EXPECT_EQ(ReadAll(file), before) << c.change;
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), before.empty() ? 0 : 1)
        << c.change << ": a temporary file was left";
  }
}

// Someone puts a file in the registry file's place at each step of a save,
// on a filesystem that can exchange two files and on one that cannot: the
// file put there is what the path holds afterwards. A save that meets it
// before the new file is in is refused, and a later save is refused too;
// nothing the save made is left, and the loaded file is kept only where it
// was out of the way when the other came.
TEST_F(RegFileTest, AFilePutInTheFilesPlaceAtAnyStepOfASaveIsKept) {
  const std::string loaded = "Windows Registry Editor Version 5.00\n\n", put = "put in its place\n";
  struct Case {
    bool withoutExchange;
    bool fileBefore;  // whether the save replaces a file or makes the first
    const char* step;
    bool saved;
    bool loadedKept;
  };
  const Case cases[] = {
      {false, true, "checked", false, false},      {false, true, "written", false, false},
      {false, true, "exchanged", true, false},     {false, true, "verified", true, false},
      {false, false, "written", false, false},     {true, true, "checked", false, false},
      {true, true, "written", false, false},       {true, true, "moved aside", false, true},
      {true, true, "verified", true, false},       {true, false, "written", false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string what = std::string(c.withoutExchange ? "without exchange, " : "with exchange, ") +
                             (c.fileBefore ? "" : "no file before, ") + "at " + c.step;
    platform::reg::Clear();
    const std::string folder = PathOf("put" + std::to_string(n++)), file = folder + "/host.reg";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    std::string error;
    if (c.fileBefore) {
      std::ofstream(file, std::ios::binary) << loaded;
      ASSERT_TRUE(platform::reg::LoadFile(file, &error)) << error;
    }
    Key sw;
    ASSERT_EQ(Create(sw, u"\\Registry\\Machine\\Software"), STATUS_SUCCESS);
    bool done = false;
    platform::reg::SetSaveHook(
        [&](const char* step) {
          if (done || std::string(step) != c.step) return;
          std::ofstream(folder + "/other", std::ios::binary) << put;
          done = ::rename((folder + "/other").c_str(), file.c_str()) == 0;
        },
        c.withoutExchange);
    const bool saved = platform::reg::SaveFile(file, &error);
    platform::reg::SetSaveHook(nullptr);
    EXPECT_TRUE(done) << what << ": the step did not come";
    EXPECT_EQ(saved, c.saved) << what << ": " << error;
    EXPECT_EQ(ReadAll(file), put) << what;
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.path() != file) left.push_back(ReadAll(entry.path()));
    EXPECT_EQ(left, c.loadedKept ? std::vector<std::string>{loaded} : std::vector<std::string>{}) << what;
    if (!c.fileBefore) continue;
    ASSERT_EQ(Set(sw.get(), u"A", REG_DWORD, Dword(1)), STATUS_SUCCESS);
    EXPECT_FALSE(platform::reg::SaveFile(file, &error)) << what << ": a later save wrote over the file put there";
    EXPECT_EQ(ReadAll(file), put) << what;
  }
}

// A host run by root that saves a file of another user's leaves it that
// user's, with its mode.
TEST_F(RegFileTest, ASaveKeepsTheFilesOwnerAndGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string file = PathOf("host.reg");
  std::ofstream(file, std::ios::binary) << "Windows Registry Editor Version 5.00\n\n";
  ASSERT_EQ(::chown(file.c_str(), 65534, 65533), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0604), 0);
  std::string error;
  ASSERT_TRUE(platform::reg::LoadFile(file, &error)) << error;
  Key sw;
  ASSERT_EQ(Create(sw, u"\\Registry\\Machine\\Software"), STATUS_SUCCESS);
  ASSERT_TRUE(platform::reg::SaveFile(file, &error)) << error;
  EXPECT_NE(ReadAll(file).find("[HKEY_LOCAL_MACHINE\\Software]"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65533u);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  // Saved once by the host, the file is still the one it knows.
  ASSERT_EQ(Set(sw.get(), u"A", REG_DWORD, Dword(1)), STATUS_SUCCESS);
  EXPECT_TRUE(platform::reg::SaveFile(file, &error)) << error;
}

}  // namespace
