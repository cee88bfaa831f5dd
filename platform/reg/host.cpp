// Loading the store from a registry file and saving it back.
#include "platform/reg/host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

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
// a file with CR LF line ends keeps them.
struct FileState {
  std::string text;
  bool crlf = false;
  struct stat file {};  // as it was then: a file changed since is written again
};

bool SameFile(const struct stat& a, const std::string& path) {
  struct stat b {};
  return ::stat(path.c_str(), &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}
std::mutex gFilesLock;
std::map<std::string, FileState> gFiles;

// A symlink's target is the file: saving replaces the target, not the link.
std::string ResolvedPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) != nullptr) return resolved;
  return path;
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
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = Errno("cannot open", path);
    return false;
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) {
    if (error) *error = Errno("cannot read", path);
    return false;
  }
  const std::string text = bytes.str();
  if (!LoadText(text, path, error)) return false;
  std::lock_guard<std::mutex> hold(gFilesLock);
  FileState& state = gFiles[ResolvedPath(path)];
  state = {SaveText(), text.find("\r\n") != std::string::npos, {}};
  if (::stat(path.c_str(), &state.file) != 0) state.text.clear();
  return true;
}

std::string SaveText() {
  std::string text, error;
  FormatRegFile(TakeSnapshot(), &text, &error);
  return text;
}

bool SaveFile(const std::string& given, std::string* error) {
  std::string text;
  if (!FormatRegFile(TakeSnapshot(), &text, error)) return false;
  const std::string path = ResolvedPath(given);
  std::lock_guard<std::mutex> hold(gFilesLock);
  FileState& state = gFiles[path];
  if (!state.text.empty() && state.text == text && SameFile(state.file, path)) return true;  // nothing changed
  const std::string unchanged = text;
  if (state.crlf) text = WithCrLf(text);
  std::string temp = path + ".XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    if (error) *error = Errno("cannot create a temporary file for", path);
    return false;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) ::fchmod(fd, st.st_mode & 07777);
  bool ok = WriteAll(fd, text) && ::fsync(fd) == 0;
  if (!ok && error) *error = Errno("cannot write", temp);
  if (::close(fd) != 0 && ok) {
    ok = false;
    if (error) *error = Errno("cannot write", temp);
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    if (error) *error = Errno("cannot replace", path);
  }
  if (!ok) ::unlink(temp.c_str());
  if (ok) {
    state.text = unchanged;
    if (::stat(path.c_str(), &state.file) != 0) state.text.clear();
  }
  return ok;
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
  gFiles.clear();
}

}  // namespace platform::reg
