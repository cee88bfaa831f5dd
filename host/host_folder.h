// A folder of the host's own: where it keeps its socket or its
// pseudo-terminal links. Other users may reach it, so it is taken only as a
// real directory (not a link) owned by the host's user and writable by no
// one else, and only where no one else could move it or the folders above it
// away and put their own in its place: every folder its path leads through,
// up to /, is root's or the host's user's and writable by no one else,
// unless it is root's and sticky (as /tmp). Anything else stops the host
// with the path and the reason.
// Once checked it is held open, and everything the host makes, replaces or
// removes in it goes through that handle: renaming or swapping the path
// afterwards changes nothing of what the host touches.
#pragma once

#include <sys/types.h>

#include <string>

class HostFolder {
 public:
  HostFolder() = default;
  ~HostFolder();
  HostFolder(const HostFolder&) = delete;
  HostFolder& operator=(const HostFolder&) = delete;

  // Opens the folder at `path` and checks it. A missing folder is made (its
  // parent must exist) and given `mode`; a folder that was there keeps its
  // mode. False with "PATH: reason" in *error.
  bool Open(const std::string& path, mode_t mode, std::string* error);

  int Fd() const { return fd_; }
  const std::string& Path() const { return path_; }

  // Checks the folders that the path of the file at `path` leads through (a
  // link at its end followed) by the rule above, and its own folder by the
  // rule of the registry's saves (platform/reg/host.h: no sticky folder
  // either), so that a file the host could not save is refused at start.
  // False with "PATH: reason" in *error.
  static bool CheckFileFolders(const std::string& path, std::string* error);

  // Makes `name` a symbolic link to `target`, replacing what is there at
  // once (a program opening it meanwhile finds the old link or the new).
  bool Link(const std::string& name, const std::string& target, std::string* error) const;
  // Removes `name` from the folder.
  void Remove(const std::string& name) const;

 private:
  int fd_ = -1;
  std::string path_;
};
