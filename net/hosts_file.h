// The hosts table: host records read from the machine's hosts file, which
// the resolver consults before it sends any query for an address. The table
// is reloaded when the file's change time moves; a name that stands on
// several lines is answered from the last of them.
#pragma once

#include "core/list_node.h"
#include "core/sync.h"
#include "net/host_record.h"

// One parsed hosts line.
struct HostsFileEntry : ListNode, DNSHeapObject {
  HostsFileEntry(const ULONG* addresses, const char* const* names) : record(addresses, names) {}
  HostRecord record;
};

// Where the table's bytes come from: the hosts file, read line by line.
class HostsSource {
 public:
  virtual ~HostsSource() = default;
  // Opens the file and reports its change time (seconds since 1970, 0 when
  // unknown). False when it cannot be opened. PASSIVE_LEVEL.
  virtual bool Open(LONGLONG* changeTime) = 0;
  // The next line, at most maximum bytes up to and including '\n',
  // NUL-terminated (buffer holds maximum + 1); 0 at the end of the file.
  virtual ULONG ReadLine(char* buffer, ULONG maximum) = 0;
  virtual void Close() = 0;
};

class HostsFile {
 public:
  static constexpr ULONG kLineMax = 4095;
  static constexpr ULONG kMaxNames = 31;

  HostsFile();
  virtual ~HostsFile();
  HostsFile(const HostsFile&) = delete;
  HostsFile& operator=(const HostsFile&) = delete;

  // The file the table is read from; null reads nothing (the table stays as
  // it is). The source is not owned.
  void SetSource(HostsSource* source);
  HostsSource* Source() const { return source_; }

  // Refreshes, then the first entry from the front whose record matches name.
  // The result stays valid until the next Find or Clear; the caller holds
  // the resolver's mutex and copies it at once. PASSIVE_LEVEL.
  HostRecord* Find(const char* name);

  // Reopens the file and reloads it when its change time differs from the
  // stored one (or cannot be read). Under the hosts mutex.
  void Refresh();
  void Clear();

  // Parses lines of text as if read from the file and puts each entry at the
  // front. Lines longer than 4095 bytes are cut into pieces.
  void LoadText(const char* text, SIZE_T length);

  // One line (changed in place: names are cut out of it); null when it holds
  // no entry.
  static HostsFileEntry* ParseLine(char* line);

  ULONG EntryCount();

 private:
  void AddLine(char* line);
  void Load();

  MutexHolder mutex_ = nullptr;
  ListNode entries_;  // newest line first
  LONGLONG fileTime_ = 0;
  HostsSource* source_ = nullptr;
};
