// Kelvane_split: cuts a scene into tiles that can be reconstructed one by one, each a scene file of its own,
// and writes the manifest that names them. Exit status 0 after writing every tile, 1 after a failure, 2
// after a bad command line.
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <string>

#include "common/escaped_exception.h"
#include "tools/tiles/split.h"

namespace {

// The ranges given here are enforced in Parse and have to change together with it.
const char* kUsage =
    "Usage: Kelvane_split SCENE OUT-FOLDER (--tiles N | --max-images M) [--overlap F]\n"
    "  --tiles N        split the scene's box into N tiles (1 to 4096)\n"
    "  --max-images M   split until no tile is seen by more than M cameras (at least 2)\n"
    "  --overlap F      grow each tile by F times its extent on the faces it shares with other tiles\n"
    "                   (0 to 1, default 0.1)\n"
    "Writes OUT-FOLDER/tile_NNN/scene.sfm for each tile and OUT-FOLDER/manifest.json. The tiles' scene\n"
    "files name the images as the scene does: run the programs on them from the folder this program ran in.\n";

// Accepts s only if the whole of it is a number from lo to hi, and leaves v alone otherwise. The
// limits must fit an int, because the cast relies on them. "12x" stops at the x and fails; an
// empty string needs its own test, as it also ends at the terminator.
bool Parse_Int(const std::string& s, long lo, long hi, int& v) {
    char* end = nullptr;
    // strtol sets errno on overflow but does not reset it, so an old ERANGE would reject a good
    // number.
    errno = 0;
    const long x = std::strtol(s.c_str(), &end, 10);
    if (s.empty() || *end != '\0' || errno == ERANGE || x < lo || x > hi) return false;
    v = static_cast<int>(x);
    return true;
}

// An empty name, or a zero in split's two counts, means not given yet; Parse relies on this.
struct Options {
    std::string scene, out;
    SplitOptions split;
};

// 0: run; -1: --help; 2: bad command line (message set).
int Parse(int argc, char** argv, Options& o, std::string& message) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--help" || a == "-h") return -1;
        if (a == "--tiles") {
            // The value is taken only if there is one, since || stops before ++i otherwise. The
            // comma in the return stores the message and yields 2.
            if (!has_value || !Parse_Int(argv[++i], 1, 4096, o.split.tiles))
                return message = "--tiles needs a number of tiles from 1 to 4096", 2;
        } else if (a == "--max-images") {
            if (!has_value || !Parse_Int(argv[++i], 2, 1000000000, o.split.max_images))
                return message = "--max-images needs a number of cameras, at least 2", 2;
        } else if (a == "--overlap") {
            char* end = nullptr;
            const std::string v = has_value ? argv[++i] : "";
            o.split.overlap = std::strtod(v.c_str(), &end);
            // Asking for the range and negating it also refuses "nan", which strtod accepts.
            if (v.empty() || *end != '\0' || !(o.split.overlap >= 0.0 && o.split.overlap <= 1.0))
                return message = "--overlap needs a share of the tile's extent from 0 to 1", 2;
        } else if (!a.empty() && a[0] == '-') {
            return message = "unknown option " + a, 2;
        } else if (o.scene.empty()) {
            o.scene = a;
        } else if (o.out.empty()) {
            o.out = a;
        } else {
            return message = "one scene file and one output folder only: " + a, 2;
        }
    }
    if (o.scene.empty() || o.out.empty()) return message = "a scene file and an output folder are needed", 2;
    // Equal means both or neither were given, as accepted values are never zero.
    if ((o.split.tiles > 0) == (o.split.max_images > 0)) return message = "give either --tiles or --max-images", 2;
    return 0;
}

}  // namespace

// The try covers the whole body, so an exception from parsing or splitting also ends in a reported
// exit status.
int main(int argc, char** argv) try {
    // Recognised only as the sole argument; beside others, Parse treats it as an unknown option.
    if (argc == 2 && std::string(argv[1]) == "--version") {
        std::cout << "Kelvane_split " << KELVANE_VERSION << std::endl;
        return 0;
    }
    Options o;
    std::string message;
    const int parsed = Parse(argc, argv, o, message);
    if (parsed == -1) {
        std::cout << kUsage;
        return 0;
    }
    if (parsed != 0) {
        std::cout << "Error: " << message << "\n" << kUsage;
        return 2;
    }
    Manifest manifest;
    return Split_Scene(o.scene, o.out, o.split, manifest).ok ? 0 : 1;  // failures are printed
} catch (...) {
    return Report_Escaped_Exception();
}
