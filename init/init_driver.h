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
    NeighbourChoice neighbours = NeighbourChoice::kFile;  // --neighbours file|nearest
    int threads = 0;                      // --threads N; 0: as OpenMP decides
    bool binary = false;                  // --binary: binary little-endian PLY output
    std::string points_path;              // --points FILE.ply: the fused dense points, when not empty
};

// Parses "Kelvane_init scene-file output-ply [device-index]" with the options "--quality default|high",
// "--threads N", "--binary" and "--points FILE.ply" anywhere. kUsage with fewer than two paths or more than
// three, a device index that is not a whole number, a quality that is neither word, a thread count that is
// not a whole number of at least 1, or an argument starting with "--" that is no option.
ParseOutcome Parse_Init_Command_Line(int argc, const char* const* argv, InitOptions& options);

// Runs every stage in order, printing the program's progress lines. The result is a failure when the output
// path is not a regular file or is the scene file or one of its images (Check_Output_Path), when the scene
// does not load completely, when the dense stereo fails, when the points cannot form a tetrahedralisation,
// when a later stage fails, or when the mesh cannot be written; no mesh is written after a failure. Every
// failure has printed its "Error: " line once, and that line is the status message.
Status Run_Kelvane_Init(const InitOptions& options);
