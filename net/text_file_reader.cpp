#include "net/text_file_reader.h"

#include <cstring>

#include "platform/io/zwfile.h"
#include "platform/ke/ob.h"

TextFileReader::TextFileReader() : ring_(0) {
  CreateMutexObject(mutex_);
  ring_.SetSize(kRingSize, area_);
}

TextFileReader::~TextFileReader() {
  Close();
  DestroyMutexObject(mutex_);
}

NTSTATUS TextFileReader::Open(PUNICODE_STRING path, ACCESS_MASK access, ULONG attributes, ULONG share,
                              ULONG disposition, ULONG options) {
  Close();
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, path, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE file = nullptr;
  NTSTATUS status = ZwCreateFile(&file, access, &oa, &io, nullptr, attributes, share, disposition, options, nullptr, 0);
  if (!NT_SUCCESS(status)) return status;
  LockMutexObject(mutex_);
  file_ = file;
  ring_.Clear();
  offset_ = 0;
  UnlockMutexObject(mutex_);
  return status;
}

void TextFileReader::Close() {
  LockMutexObject(mutex_);
  if (file_ != nullptr) ZwClose(file_);
  file_ = nullptr;
  ring_.Clear();
  offset_ = 0;
  UnlockMutexObject(mutex_);
}

// Under the reader's mutex.
NTSTATUS TextFileReader::Fill() {
  if (file_ == nullptr) return STATUS_INVALID_HANDLE;
  UCHAR chunk[kReadSize];
  LONGLONG readSoFar = 0;
  NTSTATUS result = STATUS_END_OF_FILE;
  while (ring_.FreeSpace() > 0) {
    ULONG want = ring_.FreeSpace() < kReadSize ? ring_.FreeSpace() : kReadSize;
    LARGE_INTEGER at;
    at.QuadPart = offset_ + LONGLONG(ring_.Count());
    IO_STATUS_BLOCK io{};
    NTSTATUS status = ZwReadFile(file_, nullptr, nullptr, nullptr, &io, chunk, want, &at, nullptr);
    if (!NT_SUCCESS(status) || io.Information == 0) {
      if (readSoFar == 0) result = NT_SUCCESS(status) ? STATUS_END_OF_FILE : status;
      break;
    }
    ring_.Write(chunk, ULONG(io.Information));
    readSoFar += LONGLONG(io.Information);
    result = STATUS_SUCCESS;
  }
  return result;
}

NTSTATUS TextFileReader::ReadLine(char* buffer, ULONG maximum, ULONG* length, char delimiter) {
  LockMutexObject(mutex_);
  ULONG copied = 0;
  bool done = false;
  while (!done && copied < maximum) {
    if (ring_.Count() == 0 && Fill() != STATUS_SUCCESS) break;
    ULONG room = maximum - copied;
    ULONG n = ring_.Count() < room ? ring_.Count() : room;
    ULONG peeked = ring_.Peek(buffer + copied, n);
    ULONG take = peeked;
    for (ULONG i = 0; i < peeked; ++i) {
      if (buffer[copied + i] == delimiter) {
        take = i + 1;
        done = true;
        break;
      }
    }
    ring_.Read(nullptr, take);
    offset_ += take;
    copied += take;
  }
  buffer[copied] = '\0';
  if (length != nullptr) *length = copied;
  UnlockMutexObject(mutex_);
  return STATUS_SUCCESS;
}
