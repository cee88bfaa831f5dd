// Reads a text file line by line through the kernel's file routines, with an
// 8 KB ring refilled in reads of at most 512 bytes. PASSIVE_LEVEL.
#pragma once

#include "core/ring_buffer.h"
#include "core/sync.h"
#include "platform/ke/rtl.h"

class TextFileReader {
 public:
  static constexpr ULONG kRingSize = 8192;
  static constexpr ULONG kReadSize = 512;

  TextFileReader();
  virtual ~TextFileReader();  // closes the file
  TextFileReader(const TextFileReader&) = delete;
  TextFileReader& operator=(const TextFileReader&) = delete;

  // ZwCreateFile; on success the ring and the offset start afresh.
  NTSTATUS Open(PUNICODE_STRING path, ACCESS_MASK access, ULONG attributes, ULONG share, ULONG disposition,
                ULONG options);
  void Close();
  HANDLE Handle() const { return file_; }
  // Copies the next bytes up to and including delimiter, at most maximum,
  // NUL-terminated (buffer holds maximum + 1); *length is 0 at the end of
  // the file. Returns 0.
  NTSTATUS ReadLine(char* buffer, ULONG maximum, ULONG* length, char delimiter);

 private:
  // Refills the ring from the file: 0 when any byte was read, else the
  // failing status.
  NTSTATUS Fill();

  MutexHolder mutex_ = nullptr;
  HANDLE file_ = nullptr;
  alignas(8) UCHAR area_[kRingSize];
  RingBuffer ring_;
  LONGLONG offset_ = 0;
};
