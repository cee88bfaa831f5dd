// The host's view of the registry: filling the store from a registry file at
// start, writing it back, and learning when drivers changed it.
//
// Loading merges the file's keys and values into the store (keys are created
// as needed, values replaced). A malformed file is refused as a whole with a
// message naming the file and line; nothing of it is loaded. The file's name
// is resolved once, at the load: a symlink keeps pointing to the file it
// named then, whatever it is pointed at later. Saving writes every
// non-volatile key below \Registry\Machine in the format of
// platform/reg/reg_file.h to a new temporary file in the file's folder, with
// the file's owner and mode, and exchanges it with the file, so a reader sees
// either the old or the new file; the file that came out is removed only
// once it is checked to be the one loaded or last saved, else the two are
// exchanged back and the save refused, so a file put in its place at any
// moment is never lost. A save is refused, with the reason, when the file's
// folder is another user's than root's or this process's, or writable by its
// group or by others, or when the file there is not the one loaded or last
// saved (another file in its place, or removed) or its owner changed. A save writes nothing when the store holds
// what the file was loaded with or last saved with (and the file was not
// changed since); it keeps a file's CR LF line ends.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

#include "platform/ke/ntdef.h"

namespace platform::reg {

bool LoadFile(const std::string& path, std::string* error);
// The same from bytes already read; name is used in messages.
bool LoadText(std::string_view bytes, const std::string& name, std::string* error);

bool SaveFile(const std::string& path, std::string* error);
// The rule a save applies to the file's folder (as fstat found it): root's
// or this process's user's, and writable by neither its group nor others,
// sticky or not (in a sticky folder others still make names, the file's
// own among them while a save has it out of the way). A host checks a file's
// folder by it before the load, so that it never loads a file it could not
// save.
bool FolderKeepsSavedFiles(const struct stat& folder);
// The text SaveFile would write.
std::string SaveText();

// For tests: `hook` runs at each step of a save ("checked", "written",
// "exchanged" or "moved aside", "verified"), on the saving thread; with
// `withoutExchange` saves go as on a filesystem that cannot exchange files.
void SetSaveHook(std::function<void(const char* step)> hook, bool withoutExchange = false);

// Counts every change that drivers make through the Zw routines (a key
// created or deleted, a value set or deleted); loading does not count.
ULONGLONG ChangeCount();
// Called after each counted change with the new count, on the thread that
// made it, with no registry lock held. Null removes the callback.
void SetChangeCallback(std::function<void(ULONGLONG count)> callback);

// Empties \Registry\Machine; open handles to removed keys answer
// STATUS_KEY_DELETED.
void Clear();

}  // namespace platform::reg
