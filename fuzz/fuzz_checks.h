// One input through one reader, and the properties its result must have whatever the input holds.
//
// Shared by the libFuzzer harnesses (fuzz_main.cpp, built with clang only) and by the regression test that
// replays the inputs which once found faults (built everywhere). A reader may refuse an input; then its
// message must be an "Error: " line (printed, for the readers that print it) and nothing half-read may be
// handed back where the reader promises an empty result. When it accepts one, the result must hold
// together: list sizes agree, every index is in range, every stored value is finite.
#pragma once

#include <string>

namespace kelvane_fuzz {

enum class Reader { kScene, kPlyAscii, kPlyBinary, kNvm, kBundler, kColmap, kColmapBinary, kPlain };

// "scene", "ply_ascii", "ply_binary", "nvm", "bundler", "colmap", "colmap_bin", "plain".
bool Parse_Reader(const std::string& name, Reader& reader);
const char* Reader_Name(Reader reader);

struct Outcome {
    bool ok = false;        // the reader accepted the input
    std::string message;    // its error message when it did not
    std::string violation;  // empty, or the first property the result breaks
};

// Prepares work_dir (created if missing) for the readers that need files beside the input: the images that
// scene inputs name (a.png of 8 x 6 and b.png of 16 x 12 pixels, grey) and the Bundler image list. Relative
// image paths in scene inputs are taken relative to the working directory, which the caller sets to
// work_dir. Returns false when the folder cannot be prepared.
bool Prepare_Work_Dir(const std::string& work_dir);

// Runs data through the reader. Inputs of several files are split first; a missing part is empty:
//  - Bundler: the image list, a NUL byte, the bundle file;
//  - COLMAP text: cameras.txt, images.txt and points3D.txt separated by NUL bytes;
//  - COLMAP binary: the byte counts of cameras.bin and of images.bin (each a little-endian uint32), then
//    cameras.bin, images.bin and points3D.bin (the rest), each part cut short where the data ends.
// Standard output is captured while the reader runs.
Outcome Check_Input(Reader reader, const std::string& data, const std::string& work_dir);

// The input of the COLMAP binary harness for the three files, as Check_Input splits it.
std::string Join_COLMAP_Binary(const std::string& cameras, const std::string& images,
                               const std::string& points);

}  // namespace kelvane_fuzz
