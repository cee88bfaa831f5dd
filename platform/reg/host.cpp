// Loading the store from a registry file and saving it back.
#include "platform/reg/host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>

#include "platform/reg/reg_file.h"
#include "platform/reg/store.h"

namespace platform::reg {
namespace {

// Depth first, subkeys in registry order; volatile keys and their subtrees
// are left out. The store is locked.
void Snapshot(const Key* key, std::vector<std::u16string>& path, bool isRoot, FileContent* out) {
  if (!isRoot || !key->values.empty()) {
    FileKey fk;
    fk.path = path;
    for (const Value& v : key->values) fk.values.push_back(FileValue{v.name, v.type, v.data});
    out->keys.push_back(std::move(fk));
  }
  for (const auto& sub : key->subkeys) {
    if (sub->isVolatile) continue;
    path.push_back(sub->name);
    Snapshot(sub.get(), path, false, out);
    path.pop_back();
  }
}

FileContent TakeSnapshot() {
  Store& store = Store::Instance();
  FileContent content;
  std::vector<std::u16string> path;
  std::lock_guard<std::mutex> guard(store.lock);
  Snapshot(store.Machine(), path, true, &content);
  return content;
}

std::string Errno(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

bool WriteAll(int fd, const std::string& text) {
  const char* p = text.data();
  SIZE_T left = text.size();
  while (left) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<SIZE_T>(n);
  }
  return true;
}

}  // namespace

namespace {

// What each registry file holds as far as this process knows (the text
// the store had when it was loaded from or last saved to it) and its line
// ends, so that a save that would write the same again writes nothing and
// a file with CR LF line ends keeps them. The file is the one its name led
// to at the load (a symlink resolved then): its folder is held open and the
// file is reached as a name in it from then on.
struct FileState {
  std::string text;
  bool crlf = false;
  std::string path;    // the resolved path, for messages
  int folder = -1;     // its folder, open
  std::string name;    // its name in the folder
  bool known = false;  // whether `file` holds what the file was at the load or the last save
  struct stat file {};  // as it was then: a file changed since is written again
};

// The same file by its identity and owner (what a save checks before it
// gives up a file it took out of the way).
bool SameIdentity(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_uid == b.st_uid;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}
std::mutex gFilesLock;
std::map<std::string, FileState> gFiles;  // by the name the caller gave

// Tests see each step of a save, and may have saves act as on a filesystem
// that cannot exchange two files.
std::function<void(const char*)> gSaveHook;
bool gWithoutExchange = false;
void Step(const char* step) {
  if (gSaveHook) gSaveHook(step);
}

// Opens the folder of `given` as it resolves now (a symlink's target is the
// file: saving replaces the target, not the link). A file that is not there
// yet is named in its folder as resolved.
bool Resolve(const std::string& given, FileState* state, std::string* error) {
  char resolved[PATH_MAX];
  std::string path;
  if (::realpath(given.c_str(), resolved) != nullptr) {
    path = resolved;
  } else {
    const size_t slash = given.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : given.substr(0, slash);
    if (::realpath(folder.c_str(), resolved) == nullptr) {
      if (error) *error = Errno("cannot find the folder of", given);
      return false;
    }
    path = std::string(resolved) + (std::string(resolved) == "/" ? "" : "/") + given.substr(slash + 1);
  }
  const size_t slash = path.rfind('/');
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = Errno("cannot open the folder of", path);
    return false;
  }
  if (state->folder >= 0) ::close(state->folder);
  state->folder = fd;
  state->path = path;
  state->name = path.substr(slash + 1);
  state->known = false;
  return true;
}

std::string UserText(uid_t uid) { return "user " + std::to_string(uid); }

// Why the file may not be replaced now, or "" when it may: its folder lets
// others change what it holds, or the file there is no longer the one
// loaded (or last saved), or no longer its owner's.
std::string SaveRefusal(const FileState& state, struct stat* now, bool* exists) {
  struct stat folder {};
  if (::fstat(state.folder, &folder) != 0) return Errno("cannot check the folder of", state.path);
  if (!FolderKeepsSavedFiles(folder)) {
    if (folder.st_uid != 0 && folder.st_uid != ::geteuid())
      return "its folder is owned by " + UserText(folder.st_uid) + ", who could put another file in its place";
    return "its folder is writable by its group or by others, who could put another file in its place";
  }
  *exists = ::fstatat(state.folder, state.name.c_str(), now, AT_SYMLINK_NOFOLLOW) == 0;
  if (!*exists && errno != ENOENT) return Errno("cannot check", state.path);
  if (!state.known) return {};
  if (!*exists) return "the file was removed since it was loaded";
  if (now->st_dev != state.file.st_dev || now->st_ino != state.file.st_ino)
    return "another file took its place since it was loaded";
  if (now->st_uid != state.file.st_uid)
    return "its owner changed since it was loaded (" + UserText(state.file.st_uid) + ", now " +
           UserText(now->st_uid) + ")";
  return {};
}

// A new file beside the target, made here and by nobody else.
int MakeTemporary(const FileState& state, std::string* temp) {
  static std::atomic<unsigned long> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[40];
    std::snprintf(suffix, sizeof suffix, ".%d.%lu.%lu", static_cast<int>(::getpid()), counter.fetch_add(1),
                  static_cast<unsigned long>(std::random_device{}()));
    *temp = state.name + suffix;
    const int fd =
        ::openat(state.folder, temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Whether the file at `name` (no link followed) is `expected`.
bool IsFile(const FileState& state, const std::string& name, const struct stat& expected) {
  struct stat st {};
  return ::fstatat(state.folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && SameIdentity(st, expected);
}

constexpr char kReplaced[] = "another file took its place since it was loaded";

// Makes `temp` (written, `written`) the file, without ever losing a file
// that someone else put in its place meanwhile; `temp` is gone afterwards
// unless it holds such a file. `expected` is the file that is to go (the
// one loaded or last saved, as checked), or null when there was none.
//
// The new file is exchanged with the old one in a single step, and the file
// that came out is checked: when it is not the one expected, the two are
// exchanged back and the save is refused. Where the filesystem cannot
// exchange files, the file there is moved aside instead (for that moment the
// name holds no file), checked and linked back when it is not the one
// expected, and the new file is linked in, which never replaces a file.
bool PutInPlace(const FileState& state, const std::string& temp, const struct stat* expected,
                const struct stat& written, std::string* error) {
  const int dir = state.folder;
  const char* name = state.name.c_str();
  const std::string aside = temp + ".old";  // a name of ours for the old file on its way out
  auto beside = [&](const std::string& other) { return state.path.substr(0, state.path.rfind('/') + 1) + other; };
  auto refuse = [&](const std::string& why) {
    if (error) *error = "not saving " + state.path + ": " + why;
    return false;
  };
  auto failed = [&](const char* what) {
    if (error) *error = Errno(what, state.path);
    ::unlinkat(dir, temp.c_str(), 0);
    return false;
  };
  auto dropTemp = [&] { ::unlinkat(dir, temp.c_str(), 0); };
  Step("written");
  if (expected == nullptr) {
    // No file yet: the new one goes in only where none has appeared since.
    int done = gWithoutExchange ? -1 : ::renameat2(dir, temp.c_str(), dir, name, RENAME_NOREPLACE);
    if (done != 0 && (gWithoutExchange || errno == EINVAL)) {
      done = ::linkat(dir, temp.c_str(), dir, name, 0);
      if (done != 0 && errno != EEXIST) done = ::renameat(dir, temp.c_str(), dir, name);  // no hard links here
      if (done == 0) dropTemp();
    }
    if (done == 0) return true;
    if (errno != EEXIST) return failed("cannot create");
    dropTemp();
    return refuse("another file was put in its place while it was saved");
  }
  if (!gWithoutExchange && ::renameat2(dir, temp.c_str(), dir, name, RENAME_EXCHANGE) == 0) {
    Step("exchanged");
    if (!IsFile(state, temp, *expected)) {
      // Someone put a file there after the check: it goes back, and only
      // the new file (checked to be it) is removed.
      if (::renameat2(dir, temp.c_str(), dir, name, RENAME_EXCHANGE) != 0 || !IsFile(state, temp, written))
        return refuse(std::string(kReplaced) + "; it could not be put back and is left as " + beside(temp));
      dropTemp();
      return refuse(kReplaced);
    }
    Step("verified");
    ::unlinkat(dir, temp.c_str(), 0);  // the old file
    return true;
  }
  if (!gWithoutExchange && errno != EINVAL) {
    if (errno != ENOENT) return failed("cannot replace");
    dropTemp();
    return refuse("the file was removed since it was loaded");
  }
  // The filesystem cannot exchange files.
  if (::renameat(dir, name, dir, aside.c_str()) != 0) {
    if (errno != ENOENT) return failed("cannot replace");
    dropTemp();
    return refuse("the file was removed since it was loaded");
  }
  Step("moved aside");
  if (!IsFile(state, aside, *expected)) {
    dropTemp();
    if (::linkat(dir, aside.c_str(), dir, name, 0) != 0)
      return refuse(std::string(kReplaced) + "; it could not be put back and is left as " + beside(aside));
    ::unlinkat(dir, aside.c_str(), 0);
    return refuse(kReplaced);
  }
  if (::linkat(dir, temp.c_str(), dir, name, 0) != 0) {
    if (errno == EEXIST) {
      dropTemp();
      return refuse("another file was put in its place while it was saved; the file it replaced is kept as " +
                    beside(aside));
    }
    // No hard links here: the new file is renamed in.
    if (::renameat(dir, temp.c_str(), dir, name) != 0) {
      const int e = errno;
      ::renameat(dir, aside.c_str(), dir, name);
      errno = e;
      return failed("cannot replace");
    }
  }
  Step("verified");
  ::unlinkat(dir, temp.c_str(), 0);
  ::unlinkat(dir, aside.c_str(), 0);
  return true;
}

std::string WithCrLf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

}  // namespace

bool LoadText(std::string_view bytes, const std::string& name, std::string* error) {
  FileContent content;
  if (!ParseRegFile(bytes, name, &content, error)) return false;
  Store& store = Store::Instance();
  std::lock_guard<std::mutex> guard(store.lock);
  for (const FileKey& fk : content.keys) {
    Key* key = store.Machine();
    for (const auto& part : fk.path) {
      std::shared_ptr<Key> sub = store.FindSubkey(key, part);
      if (!sub) sub = store.AddSubkey(key, part, false);
      key = sub.get();
    }
    for (const FileValue& v : fk.values) store.SetValue(key, v.name, v.type, v.data.data(), v.data.size());
  }
  return true;
}

bool LoadFile(const std::string& path, std::string* error) {
  FileState found;
  if (!Resolve(path, &found, error)) return false;
  const int fd = ::openat(found.folder, found.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = Errno("cannot open", path);
    ::close(found.folder);
    return false;
  }
  std::string text;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) text.append(buffer, static_cast<size_t>(n));
  const int readError = errno;
  found.known = n == 0 && ::fstat(fd, &found.file) == 0;
  ::close(fd);
  if (n < 0) {
    errno = readError;
    if (error) *error = Errno("cannot read", path);
    ::close(found.folder);
    return false;
  }
  if (!LoadText(text, path, error)) {
    ::close(found.folder);
    return false;
  }
  std::lock_guard<std::mutex> hold(gFilesLock);
  FileState& state = gFiles[path];
  if (state.folder >= 0) ::close(state.folder);
  found.text = found.known ? SaveText() : std::string();
  found.crlf = text.find("\r\n") != std::string::npos;
  state = std::move(found);
  return true;
}

std::string SaveText() {
  std::string text, error;
  FormatRegFile(TakeSnapshot(), &text, &error);
  return text;
}

bool FolderKeepsSavedFiles(const struct stat& folder) {
  return (folder.st_uid == 0 || folder.st_uid == ::geteuid()) && (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool SaveFile(const std::string& given, std::string* error) {
  std::string text;
  if (!FormatRegFile(TakeSnapshot(), &text, error)) return false;
  std::lock_guard<std::mutex> hold(gFilesLock);
  FileState& state = gFiles[given];
  if (state.folder < 0 && !Resolve(given, &state, error)) return false;
  struct stat now {};
  bool exists = false;
  if (const std::string why = SaveRefusal(state, &now, &exists); !why.empty()) {
    if (error) *error = "not saving " + state.path + ": " + why;
    return false;
  }
  Step("checked");
  if (!state.text.empty() && state.text == text && state.known && SameFile(state.file, now))
    return true;  // nothing changed
  const std::string unchanged = text;
  if (state.crlf) text = WithCrLf(text);
  std::string temp;
  const int fd = MakeTemporary(state, &temp);
  if (fd < 0) {
    if (error) *error = Errno("cannot create a temporary file for", state.path);
    return false;
  }
  // The new file is the old one's: its owner, group and mode.
  bool ok = true;
  if (exists) {
    ok = (now.st_uid == ::geteuid() && now.st_gid == ::getegid()) || ::fchown(fd, now.st_uid, now.st_gid) == 0;
    ok = ok && ::fchmod(fd, now.st_mode & 07777) == 0;
    if (!ok && error) *error = Errno("cannot give the new file the owner and mode of", state.path);
  }
  if (ok) {
    ok = WriteAll(fd, text) && ::fsync(fd) == 0;
    if (!ok && error) *error = Errno("cannot write", state.path + " (" + temp + ")");
  }
  struct stat written {};
  if (ok && ::fstat(fd, &written) != 0) {
    ok = false;
    if (error) *error = Errno("cannot write", state.path + " (" + temp + ")");
  }
  if (::close(fd) != 0 && ok) {
    ok = false;
    if (error) *error = Errno("cannot write", state.path + " (" + temp + ")");
  }
  if (!ok) {
    ::unlinkat(state.folder, temp.c_str(), 0);
    return false;
  }
  // The file checked above (when known, the one loaded or last saved) is
  // the one that is to go.
  if (!PutInPlace(state, temp, exists ? &now : nullptr, written, error)) return false;
  state.text = unchanged;
  state.file = written;
  state.known = true;
  return true;
}

void SetSaveHook(std::function<void(const char* step)> hook, bool withoutExchange) {
  std::lock_guard<std::mutex> hold(gFilesLock);
  gSaveHook = std::move(hook);
  gWithoutExchange = withoutExchange;
}

ULONGLONG ChangeCount() { return Store::Instance().ChangeCount(); }

void SetChangeCallback(std::function<void(ULONGLONG)> callback) {
  Store::Instance().SetChangeCallback(std::move(callback));
}

void Clear() {
  Store& store = Store::Instance();
  {
    std::lock_guard<std::mutex> guard(store.lock);
    store.ClearMachine();
  }
  std::lock_guard<std::mutex> hold(gFilesLock);
  for (auto& [name, state] : gFiles)
    if (state.folder >= 0) ::close(state.folder);
  gFiles.clear();
}

}  // namespace platform::reg
