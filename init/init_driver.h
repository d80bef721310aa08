// The Kelvane_init run: scene file in, triangle mesh out.
#pragma once

#include <string>

#include "common/command_line.h"
#include "common/status.h"

struct InitOptions {
    std::string scene_path;
    std::string ply_path;
    int device_index = 0;
    Quality quality = Quality::kDefault;  // --quality default|high
};

// Parses "Kelvane_init scene-file output-ply [device-index]" with "--quality default|high" anywhere; further
// arguments are ignored. A device index that is not a number gives 0. kUsage with fewer than two paths or
// a quality that is neither word.
ParseOutcome Parse_Init_Command_Line(int argc, const char* const* argv, InitOptions& options);

// Runs every stage in order, printing the program's progress lines. The result is a failure when the output
// path is not a regular file or is the scene file or one of its images (Check_Output_Path), when the scene
// does not load completely, when the dense stereo fails, when the points cannot form a tetrahedralisation,
// when a later stage fails, or when the mesh cannot be written; no mesh is written after a failure. Every
// failure has printed its "Error: " line once, and that line is the status message.
Status Run_Kelvane_Init(const InitOptions& options);
