// Kelvane_refine scene-file initial-ply output-ply [device-index [level-of-details]]
// Exit status: 0 after a completed run, 1 after a failure, 2 after the usage message or a level of details
// out of range.
#include <iostream>

#include "common/escaped_exception.h"
#include "refine/refine_driver.h"

int main(int argc, char** argv) try {
    RefineOptions options;
    if (Parse_Refine_Command_Line(argc, argv, options) == ParseOutcome::kUsage) {
        std::cout << "Please specify the paths of SFM file, initial PLY file and output PLY file... exit"
                  << std::endl;
        return 2;
    }
    Print_Refine_Paths(options);
    if (!Level_Of_Details_In_Range(options.level_of_details)) {
        std::cout << "Level of Details should be 0, 1 or 2." << std::endl;
        return 2;
    }
    return Run_Kelvane_Refine(options).ok ? 0 : 1;
} catch (...) {
    return Report_Escaped_Exception();
}
