// Kelvane_refine scene-file initial-ply output-ply [device-index [level-of-details]]
// Exit status: 0 after a completed run, 1 after a failure, 2 after the usage message or a level of details
// out of range.
#include <cstring>
#include <iostream>

#include "common/command_line.h"
#include "common/escaped_exception.h"
#include "common/progress.h"
#include "common/thread_waiting.h"
#include "refine/refine_driver.h"

namespace {

// Has to be kept in step with the option names in Parse_Refine_Command_Line and the limits in
// Level_Of_Details_In_Range.
void Print_Usage() {
    std::cout << "Usage: Kelvane_refine <scene-file> <initial.ply> <output.ply>"
                 " [device-index [level-of-details]] [options]\n"
                 "  scene-file        the scene written by Kelvane_import\n"
                 "  initial.ply       the mesh to refine (usually the output of Kelvane_init)\n"
                 "  output.ply        the refined mesh to write\n"
                 "  device-index      the CUDA device of a GPU build (default 0); the CPU build ignores it\n"
                 "  level-of-details  0 (default, the finest result), 1 or 2: how far down the ladder of\n"
                 "                    image scales the refinement goes\n"
                 "Options (anywhere on the line):\n"
                 "  --quality default|high  high: shape-keeping refinement that holds ridges, steps and\n"
                 "                          parts few images see; a little slower (default: default)\n"
                 "  --neighbours file|nearest\n"
                 "                          nearest: match each image with its nearest views by angle,\n"
                 "                          not the scene file's lists (default: file)\n"
                 "  --threads N             run on N threads (default: all, or OMP_NUM_THREADS)\n"
                 "  --binary                write binary little-endian PLY (smaller, faster to load)\n"
                 "  --help                  this text;  --version  the version\n";
}

}  // namespace

// The try block is the whole function body, so an exception from the parsing or from the run
// reaches the handler at the end, whose result becomes the exit status.
int main(int argc, char** argv) try {
    Start_With_Short_Spinning_Idle_Threads(argv);
    // Answered only when it is the sole argument; on a longer line it is left to the checks below.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        // KELVANE_VERSION must expand to a string literal, since it is joined to the text before
        // it at compile time.
        std::cout << "Kelvane_refine " KELVANE_VERSION << std::endl;
        return 0;
    }
    // Has to precede the parser, which refuses a line without the three paths.
    if (Asks_For_Help(argc, argv)) {
        Print_Usage();
        return 0;
    }
    Set_Progress_Mode_For_Standard_Output();
    RefineOptions options;
    if (Parse_Refine_Command_Line(argc, argv, options) == ParseOutcome::kUsage) {
        std::cout << "Please specify the paths of SFM file, initial PLY file and output PLY file... exit"
                  << std::endl;
        return 2;
    }
    // Printed before the level is tested, so that a refused level still shows how the paths were
    // read.
    Print_Refine_Paths(options);
    if (!Level_Of_Details_In_Range(options.level_of_details)) {
        std::cout << "Level of Details should be 0, 1 or 2." << std::endl;
        return 2;
    }
    // Only the ok flag is used and the message is dropped, so a new way for the run to fail has to
    // print its own line.
    return Run_Kelvane_Refine(options).ok ? 0 : 1;
} catch (...) {
    return Report_Escaped_Exception();
}
