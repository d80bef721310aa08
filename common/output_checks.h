// Checks of a program's output path, made before any work so that a run never ends by destroying
// something: the output must be a regular file (or not exist yet), and must not be one of the inputs.
#pragma once

#include <string>
#include <vector>

#include "common/status.h"

// Refuses an output path that names (after symbolic links) a folder, a FIFO, a device or a socket, which
// the programs never replace or write into, and one that is the same file as one of inputs, also through a
// symbolic or a hard link (inputs that do not exist are passed over). Prints and returns the "Error: " line:
//   "Error: <output>: the output is a <kind>, not a regular file; only regular files are written"
//   "Error: <output>: the output is the input <input>; writing it would destroy that input"
Status Check_Output_Against_Inputs(const std::string& output, const std::vector<std::string>& inputs);
