// Kelvane_init scene-file output-ply [device-index]
// Exit status: 0 after a completed run, 1 after a failure, 2 after the usage message.
#include <cstring>
#include <iostream>

#include "common/escaped_exception.h"
#include "init/init_driver.h"

namespace {

void Print_Usage() {
    std::cout << "Usage: Kelvane_init <scene-file> <output.ply> [device-index] [--quality default|high]\n"
                 "  scene-file    the scene written by Kelvane_import: cameras, images, bounding box\n"
                 "  output.ply    the initial mesh to write\n"
                 "  device-index  the CUDA device of a GPU build (default 0); the CPU build ignores it\n"
                 "Options (anywhere on the line):\n"
                 "  --quality default|high  high: denser depth maps where the images allow, a cleaner\n"
                 "                          surface; slower (default: default)\n";
}

}  // namespace

int main(int argc, char** argv) try {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::cout << "Kelvane_init " KELVANE_VERSION << std::endl;
        return 0;
    }
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        Print_Usage();
        return 0;
    }
    InitOptions options;
    if (Parse_Init_Command_Line(argc, argv, options) == ParseOutcome::kUsage) {
        std::cout << "Please specify the SFM file path and PLY output path... exit" << std::endl;
        return 2;
    }
    return Run_Kelvane_Init(options).ok ? 0 : 1;
} catch (...) {
    return Report_Escaped_Exception();
}
