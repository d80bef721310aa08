// Output files that never hold a partial result under their final name.
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "common/status.h"

// Writes a file at path through a temporary file in the same folder: write fills the stream (classic
// locale, binary mode) and returns false when it could not write everything; the temporary is then flushed,
// synced to the disk and renamed over path, and the folder is synced so that the new name survives a power
// cut. On any failure (no free temporary name, open, write, flush, close, sync, rename) the temporary is
// removed, an existing file at path is left as it was, and the status message says which step failed.
// Prints nothing.
//
// - A symbolic link at path stays a link: the file it leads to (through any chain of links) is the one
//   replaced, through a temporary beside that file.
// - Only a regular file is ever replaced: a path that names (or leads to) a folder, a FIFO, a device or a
//   socket is refused and left as it is.
// - A replaced file keeps its permission bits; a new one gets the usual 0666 less the umask.
// - The temporary's name is "." + the file name + ".tmp" + 16 hex digits, the file name shortened where
//   that would pass the folder's longest name, so that any name the folder accepts can be written.
// - SIGINT, SIGTERM or SIGHUP while a temporary exists removes it before the signal takes its usual course
//   (the process then ends as that signal ends it). The handlers are installed by the first call, for the
//   signals that the process does not ignore. Nothing can remove a temporary after SIGKILL or a power cut.
Status Write_File_Atomically(const std::string& path, const std::function<bool(std::ostream&)>& write);

// What path names once symbolic links are followed: "" for a regular file or nothing (a path that does not
// exist, or a link that leads nowhere), else "folder", "FIFO", "device", "socket" or "file of unknown
// type". A chain of links that does not end (a loop) counts as "symbolic link loop".
std::string Non_Regular_Kind(const std::string& path);

// Whether Write_File_Atomically could start writing path: creates the temporary it would write and removes
// it again. The message says why not (the system's reason included). Writes nothing else.
Status Probe_Atomic_Write(const std::string& path);
