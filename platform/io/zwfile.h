// The file routines drivers use to read files: ZwCreateFile, ZwReadFile and
// ZwQueryInformationFile over Linux files (handles close with ZwClose). The
// Windows paths drivers name are translated by a small table; by default the
// hosts file path is the machine's own hosts file, and "\??\" followed by an
// absolute Linux path names that file.
#pragma once

#include <string>

#include "platform/io/io.h"
#include "platform/ke/object_attributes.h"

// Dispositions.
constexpr ULONG FILE_SUPERSEDE = 0;
constexpr ULONG FILE_OPEN = 1;
constexpr ULONG FILE_CREATE = 2;
constexpr ULONG FILE_OPEN_IF = 3;
constexpr ULONG FILE_OVERWRITE = 4;
constexpr ULONG FILE_OVERWRITE_IF = 5;
// Options.
constexpr ULONG FILE_DIRECTORY_FILE = 0x00000001;
constexpr ULONG FILE_SEQUENTIAL_ONLY = 0x00000004;
constexpr ULONG FILE_SYNCHRONOUS_IO_ALERT = 0x00000010;
constexpr ULONG FILE_SYNCHRONOUS_IO_NONALERT = 0x00000020;
constexpr ULONG FILE_NON_DIRECTORY_FILE = 0x00000040;
// Attributes.
constexpr ULONG FILE_ATTRIBUTE_READONLY = 0x00000001;
constexpr ULONG FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
constexpr ULONG FILE_ATTRIBUTE_NORMAL = 0x00000080;
// Status codes of the file routines that the base set does not name.
constexpr NTSTATUS STATUS_FILE_IS_A_DIRECTORY = static_cast<NTSTATUS>(0xC00000BA);

// Create results (IO_STATUS_BLOCK Information).
constexpr ULONG_PTR FILE_SUPERSEDED = 0;
constexpr ULONG_PTR FILE_OPENED = 1;
constexpr ULONG_PTR FILE_CREATED = 2;
constexpr ULONG_PTR FILE_OVERWRITTEN = 3;

using PIO_APC_ROUTINE = void (*)(PVOID apcContext, PIO_STATUS_BLOCK ioStatusBlock, ULONG reserved);

NTSTATUS ZwCreateFile(PHANDLE fileHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes,
                      PIO_STATUS_BLOCK ioStatusBlock, PLARGE_INTEGER allocationSize, ULONG fileAttributes,
                      ULONG shareAccess, ULONG createDisposition, ULONG createOptions, PVOID eaBuffer, ULONG eaLength);
// Reads at `byteOffset` (null: at the current position); STATUS_END_OF_FILE
// when nothing is left.
NTSTATUS ZwReadFile(HANDLE fileHandle, HANDLE event, PIO_APC_ROUTINE apcRoutine, PVOID apcContext,
                    PIO_STATUS_BLOCK ioStatusBlock, PVOID buffer, ULONG length, PLARGE_INTEGER byteOffset,
                    ULONG* key);
// FileBasicInformation, FileStandardInformation, FilePositionInformation.
NTSTATUS ZwQueryInformationFile(HANDLE fileHandle, PIO_STATUS_BLOCK ioStatusBlock, PVOID fileInformation,
                                ULONG length, FILE_INFORMATION_CLASS fileInformationClass);

namespace platform::io::files {

// Maps a Windows path (matched without regard to case) to a Linux path; a
// Windows path ending in '\' maps a whole directory to one ending in '/'.
void MapPath(const std::string& windowsPath, const std::string& linuxPath);
// Back to the default table.
void ResetPathMap();
// The Linux path of a Windows path, or empty when the table has none.
std::string Translate(const std::u16string& windowsPath);

}  // namespace platform::io::files
