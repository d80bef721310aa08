// Output files that never hold a partial result under their final name.
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "common/status.h"

// Writes a file at path through a temporary file in the same folder: write fills the stream (classic
// locale, binary mode) and returns false when it could not write everything; the temporary is then flushed,
// synced to the disk and renamed over path. On any failure (no free temporary name, open, write, flush,
// close, sync, rename) the temporary is removed, an existing file at path is left as it was, and the status
// message says which step failed. Prints nothing.
Status Write_File_Atomically(const std::string& path, const std::function<bool(std::ostream&)>& write);

// Whether Write_File_Atomically could start writing path: creates the temporary it would write and removes
// it again. The message says why not (the system's reason included). Writes nothing else.
Status Probe_Atomic_Write(const std::string& path);
