// Kelvane_merge: joins the meshes of the tiles of a manifest into one mesh and welds their seams. Exit
// status 0 after merging every tile, 1 after a failure or when a tile had no mesh (the others are then
// merged and written all the same), 2 after a bad command line.
#include <cstdlib>
#include <iostream>
#include <string>

#include "common/escaped_exception.h"
#include "tools/tiles/merge.h"

namespace {

const char* kUsage =
    "Usage: Kelvane_merge MANIFEST OUT.ply [--tolerance D]\n"
    "  --tolerance D   weld the seams where tiles meet within D world units (default: the median length\n"
    "                  of the open edges that cutting the tiles at their core boxes leaves)\n"
    "Keeps from each tile's mesh what lies inside its core box, joins the parts, welds the seams and prints\n"
    "the seam figures. A tile without a mesh is named with its region in an \"Error: \" line (status 1);\n"
    "the other tiles are merged and written all the same.\n";

}  // namespace

int main(int argc, char** argv) try {
    if (argc == 2 && std::string(argv[1]) == "--version") {
        std::cout << "Kelvane_merge " << KELVANE_VERSION << std::endl;
        return 0;
    }
    std::string manifest, out, message;
    MergeOptions options;
    for (int i = 1; i < argc && message.empty(); ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (a == "--tolerance") {
            char* end = nullptr;
            const std::string v = i + 1 < argc ? argv[++i] : "";
            options.tolerance = std::strtod(v.c_str(), &end);
            if (v.empty() || *end != '\0' || !(options.tolerance > 0.0) || options.tolerance > 1e30)
                message = "--tolerance needs a positive distance";
        } else if (!a.empty() && a[0] == '-') {
            message = "unknown option " + a;
        } else if (manifest.empty()) {
            manifest = a;
        } else if (out.empty()) {
            out = a;
        } else {
            message = "one manifest and one output file only: " + a;
        }
    }
    if (message.empty() && (manifest.empty() || out.empty()))
        message = "a manifest and an output PLY file are needed";
    if (!message.empty()) {
        std::cout << "Error: " << message << "\n" << kUsage;
        return 2;
    }
    return Merge_Tiles(manifest, out, options).ok ? 0 : 1;
} catch (...) {
    return Report_Escaped_Exception();
}
