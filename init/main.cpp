// Kelvane_init scene-file output-ply [device-index]
// Exit status: 0 after a completed run, 1 after a failure, 2 after the usage message.
#include <iostream>

#include "init/init_driver.h"

int main(int argc, char** argv) {
    InitOptions options;
    if (Parse_Init_Command_Line(argc, argv, options) == ParseOutcome::kUsage) {
        std::cout << "Please specify the SFM file path and PLY output path... exit" << std::endl;
        return 2;
    }
    return Run_Kelvane_Init(options).ok ? 0 : 1;
}
