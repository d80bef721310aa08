// Kelvane_import: sparse reconstruction to scene file. Exit status 0 after a completed import, 1 after a
// failure, 2 after the usage message.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "common/escaped_exception.h"
#include "common/output_checks.h"
#include "common/output_path.h"
#include "common/progress.h"
#include "common/scene.h"
#include "import/import_scene.h"
#include "import/sparse_reconstruction.h"

namespace {

// Turns the command line into one import run: it reads the arguments into Options, settles the
// image folder, checks the output path, imports the reconstruction into a Scene and saves it. Each
// step runs only if the one before it succeeded, and a step that returns false ends the program
// with status 1. The output is checked against input files twice, because the scene's own paths
// are known only after the import.
struct Options {
    std::string input;
    std::string output;
    int type = 0;
    // Empty means not given; main may then fill it from the located COLMAP model.
    std::string image_folder;
};

// Leaves the exit status to the caller: 0 when help was asked for, 2 when the argument count is
// wrong.
void Print_Usage() {
    std::cout
        << "Usage: Kelvane_import <input> <output> [type [image-folder]]\n"
           "  input         the sparse reconstruction: an NVM file (name containing \".nvm\"), a Bundler\n"
           "                file (name containing \".out\") with its image list beside it, or a folder\n"
           "                holding a COLMAP model (cameras, images, points3D as .bin or .txt) directly,\n"
           "                in sparse/ (undistorted workspace) or in sparse/0/ (project folder)\n"
           "  output        the scene file to write\n"
           "  type          bounding box, from the sparse points with a 10 % margin per side:\n"
           "                0 (default, and any value not listed) = all points; 1 = the points inside\n"
           "                every image; 2 = the points seen by 3 images or more, trimmed to the 1st\n"
           "                to 99th percentile per axis (leaves out far background points); 3 = the\n"
           "                box of type 2 grown while the images see surface beyond its faces (holds\n"
           "                the whole object; 5 % margin)\n"
           "  image-folder  COLMAP models only: the folder of the images named in the model (default:\n"
           "                images/ of a workspace or project folder, else \"images\" beside the model\n"
           "                folder, or beside sparse/ for sparse/0/); needs the type before it\n"
           "NVM and Bundler image names are opened as they stand, relative to the working folder.\n";
}

// Decimal conversion of the leading digits, as a plain string-to-int conversion does; false when the text
// does not start with a number (the type is then 0).
bool Parse_Type(const std::string& text, int& type) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtol leaves errno alone on success, so an old ERANGE would otherwise turn a valid number
    // into 0.
    errno = 0;
    const long v = std::strtol(begin, &end, 10);
    // The result and the return value differ on purpose: "2x" gives 2 and true, "abc" gives 0 and
    // false, and a number too large for an int gives 0 but still true, so main prints no warning
    // for it.
    type = (end == begin || errno == ERANGE || v < INT_MIN || v > INT_MAX) ? 0 : static_cast<int>(v);
    return end != begin;
}

}  // namespace

// The try covers the whole body of main, so an exception from any step ends in the handler below,
// which supplies the exit status.
int main(int argc, char** argv) try {
    // The options count only as the sole argument; with more arguments the same text is taken as
    // the input path.
    if (argc == 2 && std::string(argv[1]) == "--version") {
        std::cout << "Kelvane_import " KELVANE_VERSION << std::endl;
        return 0;
    }
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        Print_Usage();
        return 0;
    }
    if (argc < 3) {
        std::cout << "Please specify the input and output path... exit" << std::endl;
        Print_Usage();
        return 2;
    }
    if (argc > 5) {
        std::cout << "Error: too many arguments" << std::endl;
        Print_Usage();
        return 2;
    }

    Options opt;
    opt.input = argv[1];
    opt.output = argv[2];
    // The argc test comes first, so a missing type keeps the default 0 without a warning.
    if (argc > 3 && !Parse_Type(argv[3], opt.type))
        std::cout << "Warning: the bounding-box type \"" << argv[3] << "\" is not a number; type 0 is used"
                  << std::endl;
    if (argc > 4) opt.image_folder = argv[4];
    // A COLMAP workspace or project folder keeps its images in its own images/.
    std::error_code ec;
    // A folder given by the user is kept. With ec, is_directory returns false instead of throwing
    // when the path does not exist, and the import then deals with that input.
    if (opt.image_folder.empty() && std::filesystem::is_directory(opt.input, ec)) {
        ColmapLocation where;
        // When no model is located the folder stays empty and the run goes on to the import.
        if (Locate_COLMAP_Model(opt.input, where)) opt.image_folder = where.image_folder;
    }

    // The output is tried before the images are read, so that a wrong path costs no run.
    if (!Check_Output_Against_Inputs(opt.output, Sparse_Input_Files(opt.input))) return 1;
    if (!Check_Output_Path(opt.output, "the scene file")) return 1;
    StageTimes stages;
    stages.Begin("import");
    Scene scene;
    if (!Import_Sparse_Reconstruction(scene, opt.input, opt.type, opt.image_folder)) return 1;
    // This must stay ahead of Save_Scene, which writes to the path being compared.
    if (!Check_Output_Against_Inputs(opt.output, scene.paths)) return 1;
    stages.Begin("saving");
    if (!Save_Scene(scene, opt.output)) return 1;
    // Reached only after a successful save, so a failed run prints no stage times.
    stages.Print_Summary();
    return 0;
} catch (...) {
    return Report_Escaped_Exception();
}
