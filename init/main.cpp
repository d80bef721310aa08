// Kelvane_init scene-file output-ply [device-index]
// Exit status: 0 after a completed run, 1 after a failure, 2 after the usage message.
#include <cstring>
#include <iostream>

#include "common/command_line.h"
#include "common/escaped_exception.h"
#include "common/progress.h"
#include "init/init_driver.h"

namespace {

// The long text for --help only; a wrong command line gets the single line in main instead. The
// tests look for option names preceded by two spaces, so keep that indentation.
void Print_Usage() {
    std::cout << "Usage: Kelvane_init <scene-file> <output.ply> [device-index] [options]\n"
                 "  scene-file    the scene written by Kelvane_import: cameras, images, bounding box\n"
                 "  output.ply    the initial mesh to write\n"
                 "  device-index  the CUDA device of a GPU build (default 0); the CPU build ignores it\n"
                 "Options (anywhere on the line):\n"
                 "  --quality default|high  high: denser depth maps where the images allow, a cleaner\n"
                 "                          surface; slower (default: default)\n"
                 "  --neighbours file|nearest\n"
                 "                          nearest: match each image with its nearest views by angle,\n"
                 "                          not the scene file's lists (default: file)\n"
                 "  --threads N             run on N threads (default: all, or OMP_NUM_THREADS)\n"
                 "  --binary                write binary little-endian PLY (smaller, faster to load)\n"
                 "  --points FILE.ply       also write the fused dense points: position, colour and the\n"
                 "                          number of images that saw each\n"
                 "  --help                  this text;  --version  the version\n";
}

}  // namespace

// The try block is the whole function body, so an exception from any step below ends in the
// handler, whose result becomes the exit status.
int main(int argc, char** argv) try {
    // Recognised only as the sole argument.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        // The name and the version are joined as adjacent literals, so KELVANE_VERSION must expand
        // to a string literal.
        std::cout << "Kelvane_init " KELVANE_VERSION << std::endl;
        return 0;
    }
    // Asked before parsing, which would otherwise turn down a lone --help for its missing paths.
    if (Asks_For_Help(argc, argv)) {
        Print_Usage();
        return 0;
    }
    Set_Progress_Mode_For_Standard_Output();
    InitOptions options;
    if (Parse_Init_Command_Line(argc, argv, options) == ParseOutcome::kUsage) {
        // The tests compare this line as the entire output, so print nothing ahead of it.
        std::cout << "Please specify the SFM file path and PLY output path... exit" << std::endl;
        return 2;
    }
    // A failure has already printed its error line by now, so only the status is passed on.
    return Run_Kelvane_Init(options).ok ? 0 : 1;
} catch (...) {
    return Report_Escaped_Exception();
}
