// The Zw file routines over Linux files and the path table.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "platform/io/zwfile.h"

namespace {

NTSTATUS OpenPath(const char16_t* path, HANDLE* h, ULONG disposition = FILE_OPEN, ULONG options = FILE_NON_DIRECTORY_FILE) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, path);
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  IO_STATUS_BLOCK iosb{};
  return ZwCreateFile(h, SYNCHRONIZE | FILE_READ_ATTRIBUTES | FILE_READ_DATA, &oa, &iosb, nullptr,
                      FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, disposition, options, nullptr, 0);
}

class ZwFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = "/tmp/zwfile_test_" + std::to_string(getpid());
    mkdir(dir_.c_str(), 0755);
    std::ofstream(dir_ + "/hosts") << "127.0.0.1 alpha\n10.0.0.2 beta\n";
    platform::io::files::MapPath("\\??\\C:\\Windows\\system32\\drivers\\etc\\hosts", dir_ + "/hosts");
    platform::io::files::MapPath("\\??\\C:\\Data\\", dir_ + "/");
  }
  void TearDown() override {
    platform::io::files::ResetPathMap();
    unlink((dir_ + "/hosts").c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_;
};

TEST_F(ZwFileTest, HostsFileReadsInPiecesWithItsTimesAndEnd) {
  HANDLE h;
  ASSERT_EQ(OpenPath(u"\\??\\c:\\WINDOWS\\System32\\drivers\\etc\\HOSTS", &h), STATUS_SUCCESS);
  FILE_BASIC_INFORMATION basic{};
  IO_STATUS_BLOCK iosb{};
  ASSERT_EQ(ZwQueryInformationFile(h, &iosb, &basic, sizeof basic, FileBasicInformation), STATUS_SUCCESS);
  EXPECT_GT(basic.ChangeTime.QuadPart, 116444736000000000LL);
  std::string text;
  char buf[10];
  LARGE_INTEGER offset{};
  for (;;) {
    NTSTATUS s = ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, buf, sizeof buf, &offset, nullptr);
    if (s == STATUS_END_OF_FILE) break;
    ASSERT_EQ(s, STATUS_SUCCESS);
    text.append(buf, iosb.Information);
    offset.QuadPart += static_cast<LONGLONG>(iosb.Information);
  }
  EXPECT_EQ(text, "127.0.0.1 alpha\n10.0.0.2 beta\n");
  FILE_STANDARD_INFORMATION standard{};
  EXPECT_EQ(ZwQueryInformationFile(h, &iosb, &standard, 8, FileStandardInformation), STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
  EXPECT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, buf, sizeof buf, nullptr, nullptr), STATUS_INVALID_HANDLE);
}

TEST_F(ZwFileTest, PathsOutsideTheTableOrEscapingItAreNotFound) {
  HANDLE h;
  EXPECT_EQ(OpenPath(u"\\??\\C:\\Windows\\win.ini", &h), STATUS_OBJECT_PATH_NOT_FOUND);
  EXPECT_EQ(OpenPath(u"\\??\\C:\\Data\\..\\..\\etc\\passwd", &h), STATUS_OBJECT_PATH_NOT_FOUND);
  EXPECT_EQ(OpenPath(u"\\??\\C:\\Data\\missing", &h), STATUS_OBJECT_NAME_NOT_FOUND);
  ASSERT_EQ(OpenPath(u"\\??\\C:\\Data\\hosts", &h), STATUS_SUCCESS);
  ZwClose(h);
  EXPECT_EQ(OpenPath(u"\\??\\C:\\Data\\", &h), STATUS_FILE_IS_A_DIRECTORY);
}

TEST(ZwFileDefaults, HostsFileIsTheMachinesOwn) {
  platform::io::files::ResetPathMap();
  EXPECT_EQ(platform::io::files::Translate(u"\\??\\C:\\Windows\\system32\\drivers\\etc\\hosts"), "/etc/hosts");
  EXPECT_EQ(platform::io::files::Translate(u"\\DosDevices\\/etc/ssl/cert.pem"), "/etc/ssl/cert.pem");
}

}  // namespace
