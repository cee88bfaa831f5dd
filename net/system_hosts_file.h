// The machine's hosts file as the source of the resolver's hosts table: its
// path is built from the "SystemRoot" value of the Windows NT key, and it is
// read through TextFileReader.
#pragma once

#include "net/hosts_file.h"
#include "net/text_file_reader.h"

class SystemHostsFile : public HostsSource {
 public:
  SystemHostsFile() = default;
  ~SystemHostsFile() override;

  bool Open(LONGLONG* changeTime) override;
  ULONG ReadLine(char* buffer, ULONG maximum) override;
  void Close() override;

  // Builds the path when there is none; false when "SystemRoot" cannot be
  // read (the next lookup tries again).
  bool BuildPath();
  const WCHAR* Path() const { return path_; }

 private:
  WCHAR* path_ = nullptr;
  TextFileReader reader_;
};
