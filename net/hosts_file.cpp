// The hosts table: loading, refreshing and searching.
#include "net/hosts_file.h"

#include <cstring>

HostsFile::HostsFile() { CreateMutexObject(mutex_); }

HostsFile::~HostsFile() {
  Clear();
  DestroyMutexObject(mutex_);
}

void HostsFile::SetSource(HostsSource* source) {
  LockMutexObject(mutex_);
  source_ = source;
  fileTime_ = 0;
  UnlockMutexObject(mutex_);
}

void HostsFile::Clear() {
  LockMutexObject(mutex_);
  while (!entries_.IsAlone()) delete static_cast<HostsFileEntry*>(entries_.Next());
  UnlockMutexObject(mutex_);
}

ULONG HostsFile::EntryCount() {
  LockMutexObject(mutex_);
  ULONG n = 0;
  for (ListNode* p = entries_.Next(); p != &entries_; p = p->Next()) ++n;
  UnlockMutexObject(mutex_);
  return n;
}

// Under the hosts mutex.
void HostsFile::AddLine(char* line) {
  HostsFileEntry* entry = ParseLine(line);
  if (entry != nullptr) entry->InsertAfter(&entries_);
}

void HostsFile::LoadText(const char* text, SIZE_T length) {
  char* line = static_cast<char*>(DNSAlloc(kLineMax + 1));
  if (line == nullptr) return;
  LockMutexObject(mutex_);
  SIZE_T at = 0;
  while (at < length) {
    SIZE_T n = 0;
    while (n < kLineMax && at + n < length) {
      char c = text[at + n++];
      if (c == '\n') break;
    }
    std::memcpy(line, text + at, n);
    line[n] = '\0';
    at += n;
    AddLine(line);
  }
  UnlockMutexObject(mutex_);
  DNSFree(line);
}

// Under the hosts mutex.
void HostsFile::Load() {
  char* line = static_cast<char*>(DNSAlloc(kLineMax + 1));
  if (line == nullptr) return;
  for (;;) {
    ULONG n = source_->ReadLine(line, kLineMax);
    if (n == 0) break;
    AddLine(line);
  }
  DNSFree(line);
}

void HostsFile::Refresh() {
  LockMutexObject(mutex_);
  LONGLONG changeTime = 0;
  if (source_ != nullptr && source_->Open(&changeTime)) {
    if (changeTime == 0 || changeTime != fileTime_) {
      while (!entries_.IsAlone()) delete static_cast<HostsFileEntry*>(entries_.Next());
      Load();
    }
    fileTime_ = changeTime;
    source_->Close();
  }
  UnlockMutexObject(mutex_);
}

HostRecord* HostsFile::Find(const char* name) {
  Refresh();
  HostRecord* found = nullptr;
  LockMutexObject(mutex_);
  for (ListNode* p = entries_.Next(); p != &entries_; p = p->Next()) {
    HostsFileEntry* entry = static_cast<HostsFileEntry*>(p);
    if (entry->record.MatchesName(name)) {
      found = &entry->record;
      break;
    }
  }
  UnlockMutexObject(mutex_);
  return found;
}
