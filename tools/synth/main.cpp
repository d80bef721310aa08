// Kelvane_synth: writes a synthetic, fully known scene for tests, benchmarks and the demo.
//
// Output folder DIR:
//   images/view_NNN.png   rendered views (8-bit grey or RGB), on a plain dark background of grey value 12 or
//                         a textured backdrop
//   depth/view_NNN.depth  true depth maps (format in writers.h): the backdrop's depth where it is seen, 0 on
//                         the plain background
//   scene.txt             scene file with image paths DIR/images/view_NNN.png (DIR as given on the command
//                         line), true cameras, a box 5 % larger per side than the object, neighbours
//   truth.ply             true surface
//   sparse.nvm, bundle.out (+ list.txt, bundle-list.txt), sparse/*.txt (text model), sparse/0/*.bin (the same
//                         model in the binary form)   sparse reconstruction
//   cameras_true.txt      true cameras at full precision
//   info.txt              the parameters of the run, "key value" per line
// Everything is a function of the command line: the same seed gives the same bytes whatever the thread count.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "common/escaped_exception.h"
#include "tools/synth/backdrop.h"
#include "tools/synth/objects.h"
#include "tools/synth/raycast.h"
#include "tools/synth/render.h"
#include "tools/synth/rig.h"
#include "tools/synth/texture.h"
#include "tools/synth/writers.h"

namespace {

using namespace synth;

// Settings of one run. Negative views, width, height and points mark values not given; Parse
// replaces them from the preset before it returns 0, so Run sees none. Zero could not be the mark,
// because --points 0 is a valid request.
struct Options {
    std::string preset = "default";
    std::string object = "sphere";
    std::string rig = "ring";
    std::string backdrop = "plain";
    std::string texture = "full";
    bool colour = false;
    uint64_t seed = 1;
    int views = -1;  // -1: from the preset
    int width = -1, height = -1;
    int points = -1;
    double noise = 0.3;
    double exposure = 1.0;
    std::string out;
};

// Printed after --help and after each usage error. The defaults and ranges in this text are
// written out by hand, so a change in Options or Parse has to be repeated here.
const char* kUsage =
    "Usage: Kelvane_synth --out DIR [options]\n"
    "  --preset small|default      small: 8 views of 320 x 240; default: 20 views of 640 x 480\n"
    "  --object sphere|box|blob|temple|facade|street   (default sphere)\n"
    "  --rig ring|rings|hemisphere|arc|street   camera layout: one ring above the object, two rings\n"
    "                              (above and below, alternating), a spiral over the upper half, an arc\n"
    "                              of 120 degrees in front of the object, or a row along its front\n"
    "                              (default ring)\n"
    "  --backdrop plain|textured   plain dark background or a distant textured sphere around the scene\n"
    "                              (default plain)\n"
    "  --texture full|band         full: the whole object textured; band: only the middle half of its\n"
    "                              height, the quarters above and below plain (no sparse point there)\n"
    "                              (default full)\n"
    "  --colour | --grey           image type (default grey)\n"
    "  --seed N                    texture, shape, camera jitter and noise (default 1)\n"
    "  --views N                   number of views (2 to 1000), overrides the preset\n"
    "  --size WxH                  image size (16 to 8192 each), overrides the preset\n"
    "  --points N                  surface samples for the sparse reconstruction (default 3000 / 8000)\n"
    "  --noise PX                  pixel noise of the sparse observations, per axis (default 0.3)\n"
    "  --exposure F                image brightness factor in 0.05..1, for underexposed photographs\n"
    "                              (default 1)\n"
    "  --out DIR                   output folder (created; its path must not contain white space)\n";

// Accepts s only when the whole text is a decimal integer in lo..hi, and leaves value alone
// otherwise. "12x" fails because the conversion stops at the x instead of at the end of the text.
bool Parse_Int(const std::string& s, long long lo, long long hi, long long& value) {
    if (s.empty()) return false;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not reset it on success, so an older error would
    // otherwise be taken for this one.
    errno = 0;
    const long long v = std::strtoll(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    value = v;
    return true;
}

// A number (the whole text) in lo..hi; value is set only when it is.
bool Parse_Real(const std::string& s, double lo, double hi, double& value) {
    if (s.empty()) return false;
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    // Written as !(v >= lo) because strtod also reads "nan", for which v < lo would be false. A
    // number too large for a double becomes infinity and fails against hi; text without a number
    // fails because end still points at its first character.
    if (*end != '\0' || !(v >= lo) || v > hi) return false;
    value = v;
    return true;
}

// Returns 0 when the options are complete, 2 (with a message) on a usage error, -1 after --help.
int Parse(int argc, char** argv, Options& o, std::string& message) {
    // Arguments are handled from left to right and the first wrong one ends the loop. When an
    // option is repeated the later value wins, and --help returns at once without looking at what
    // follows it.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument as the option's value by advancing the loop's own i, so the loop
        // does not see it again. It is taken whatever it looks like, even with leading dashes; at
        // the end of the command line the result is false and v stays unchanged.
        auto value = [&](std::string& v) {
            if (i + 1 >= argc) return false;
            v = argv[++i];
            return true;
        };
        std::string v;
        long long n = 0;
        if (a == "--help" || a == "-h") return -1;
        if (a == "--colour" || a == "--color") {
            o.colour = true;
        } else if (a == "--grey" || a == "--gray") {
            o.colour = false;
        } else if (a == "--preset") {
            // The comma expression in the return below sets message first and then returns 2; the
            // other options use the same form.
            if (!value(o.preset) || (o.preset != "small" && o.preset != "default"))
                return message = "--preset needs small or default", 2;
        } else if (a == "--object") {
            if (!value(o.object) || (o.object != "sphere" && o.object != "box" && o.object != "blob" &&
                                     o.object != "temple" && o.object != "facade" &&
                                     o.object != "street"))
                return message = "--object needs sphere, box, blob, temple, facade or street", 2;
        } else if (a == "--rig") {
            if (!value(o.rig) || !Is_Rig(o.rig))
                return message = "--rig needs ring, rings, hemisphere, arc or street", 2;
        } else if (a == "--backdrop") {
            if (!value(o.backdrop) || (o.backdrop != "plain" && o.backdrop != "textured"))
                return message = "--backdrop needs plain or textured", 2;
        } else if (a == "--texture") {
            if (!value(o.texture) || (o.texture != "full" && o.texture != "band"))
                return message = "--texture needs full or band", 2;
        } else if (a == "--seed") {
            // The limit is the largest signed 64-bit value, since Parse_Int works with signed
            // numbers although the seed is stored unsigned.
            if (!value(v) || !Parse_Int(v, 0, INT64_MAX, n))
                return message = "--seed needs an integer >= 0", 2;
            o.seed = uint64_t(n);
        } else if (a == "--views") {
            if (!value(v) || !Parse_Int(v, 2, 1000, n))
                return message = "--views needs an integer in 2..1000", 2;
            o.views = int(n);
        } else if (a == "--points") {
            if (!value(v) || !Parse_Int(v, 0, 10000000, n))
                return message = "--points needs an integer in 0..10000000", 2;
            o.points = int(n);
        } else if (a == "--size") {
            // A missing value and a value without an x both end up as npos, so one test covers
            // them. "320x240" splits into "320" and "240"; in "320x240x2" the second part is
            // "240x2", which Parse_Int rejects.
            const size_t x = value(v) ? v.find('x') : std::string::npos;
            long long w = 0, h = 0;
            if (x == std::string::npos || !Parse_Int(v.substr(0, x), 16, 8192, w) ||
                !Parse_Int(v.substr(x + 1), 16, 8192, h))
                return message = "--size needs WxH with both in 16..8192", 2;
            o.width = int(w);
            o.height = int(h);
        } else if (a == "--noise") {
            // Parse_Real writes to the option itself, which is possible because it stores a value
            // only after accepting it.
            if (!value(v)) return message = "--noise needs a number >= 0", 2;
            if (!Parse_Real(v, 0.0, 100.0, o.noise)) return message = "--noise needs a number in 0..100", 2;
        } else if (a == "--exposure") {
            if (!value(v) || !Parse_Real(v, 0.05, 1.0, o.exposure))
                return message = "--exposure needs a number in 0.05..1", 2;
        } else if (a == "--out") {
            if (!value(o.out) || o.out.empty()) return message = "--out needs a folder", 2;
        } else {
            return message = "unknown argument " + a, 2;
        }
    }
    if (o.out.empty()) return message = "--out DIR is required", 2;
    if (o.out.find_first_of(" \t\n\r\v\f") != std::string::npos)
        return message = "the output folder must not contain white space (scene files cannot hold it)", 2;
    // The preset is applied after the loop so that it fills only what was not given, in whatever
    // order the options came: "--views 12 --preset small" yields 12 views of 320 x 240 with 3000
    // points.
    const bool small = o.preset == "small";
    if (o.views < 0) o.views = small ? 8 : 20;
    if (o.width < 0) o.width = small ? 320 : 640;
    if (o.height < 0) o.height = small ? 240 : 480;
    if (o.points < 0) o.points = small ? 3000 : 8000;
    return 0;
}

// Adds a slash only where dir does not end in one, so "out" and "out/" both give "out/depth".
std::string Join(const std::string& dir, const std::string& name) {
    return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Makes the whole scene from complete options and returns the exit code, 0 or 1. The object and
// cameras come first, then the views, which are rendered into memory and written, then the sparse
// points, and last the files describing it all. An error is printed and ends the run; files
// written before it stay in the folder.
int Run(const Options& o) {
    const auto start = std::chrono::steady_clock::now();
    std::string error;
    std::error_code ec;
    // A folder that exists already is no error here, so a run can write into an earlier output
    // folder.
    for (const char* sub : {"images", "depth", "sparse", "sparse/0"}) {
        std::filesystem::create_directories(Join(o.out, sub), ec);
        if (ec) {
            std::printf("Error: cannot create %s: %s\n", Join(o.out, sub).c_str(), ec.message().c_str());
            return 1;
        }
    }

    Mesh mesh;
    Make_Object(o.object, o.seed, mesh);
    const Aabb bounds = Mesh_Bounds(mesh);
    // The middle of the bounding box serves as the object's centre throughout: for the camera rig,
    // the backdrop and the choice of neighbours. The radius below is that of the farthest vertex
    // from it.
    const V3 centre = 0.5 * (bounds.lo + bounds.hi);
    double radius = 0.0;
    for (int i = 0; i < mesh.num_v(); ++i) radius = std::max(radius, norm(mesh.vertex(i) - centre));
    std::vector<Cam> cams;
    // Used by Make_Rig and by the backdrop, which becomes a sphere of radius 3 * 3.5 = 10.5. The
    // street rig takes the object's bounds instead.
    constexpr double kViewDistance = 3.5;
    if (o.rig == "street")
        Make_Street_Rig(o.views, o.width, o.height, bounds.lo, bounds.hi, o.seed, cams);
    else
        Make_Rig(o.rig, o.views, o.width, o.height, centre, radius, kViewDistance, o.seed, cams);
    const RayCaster caster(mesh);
    // The views and the sparse points share this texture and the caster, so both see the same
    // surface. The band has to be set before either is made.
    Texture texture(o.seed);
    if (o.texture == "band") {
        const double height = bounds.hi.z - bounds.lo.z;
        // A quarter of the height is cut off at each end: an object from z = -1 to 1 is textured
        // from -0.5 to 0.5.
        texture.Set_Band(bounds.lo.z + 0.25 * height, bounds.hi.z - 0.25 * height);
    }
    // Three times the camera distance keeps the backdrop far outside the object's box and around every
    // camera (they stay within 3 % of that distance).
    std::unique_ptr<Backdrop> backdrop;
    // The pointer stays null for a plain background. Render_View receives it as it is, and the
    // info text uses it below to decide on the background line.
    if (o.backdrop == "textured")
        backdrop = std::make_unique<Backdrop>(centre, 3.0 * kViewDistance, kViewDistance, o.seed);

    std::vector<std::string> names, paths;
    for (int i = 0; i < o.views; ++i) {
        char name[32];
        // Parse allows at most 1000 views, so the highest index is 999 and three digits always
        // suffice. Sorting the names therefore gives the order of the views.
        std::snprintf(name, sizeof name, "view_%03d", i);
        names.push_back(std::string(name) + ".png");
        paths.push_back(Join(Join(o.out, "images"), names.back()));
    }
    std::vector<View> views(o.views);
    for (int i = 0; i < o.views; ++i)  // each view renders in parallel
        views[i] = Render_View(mesh, caster, texture, cams[i], o.width, o.height, o.colour, backdrop.get(),
                               o.exposure);
    // Encoding and writing, one view per thread.
    std::vector<std::string> errors(o.views);
#pragma omp parallel for schedule(dynamic, 1)
    // A thread writes only to its own entry of errors, so no lock is needed. Failures are
    // collected there because a parallel loop cannot be left with return.
    for (int i = 0; i < o.views; ++i) {
        const View& view = views[i];
        // img refers to the view's pixels without copying them. The cast is needed because the
        // constructor takes a non-const pointer; img is only read here.
        cv::Mat img(view.h, view.w, view.channels == 3 ? CV_8UC3 : CV_8UC1,
                    const_cast<uint8_t*>(view.pixels.data()));
        cv::Mat bgr;
        // The renderer delivers RGB while imencode expects BGR; grey images need no conversion and
        // are encoded directly.
        if (view.channels == 3) cv::cvtColor(img, bgr, cv::COLOR_RGB2BGR);
        std::vector<uchar> png;
        if (!cv::imencode(".png", view.channels == 3 ? bgr : img, png)) {
            errors[i] = "Error: cannot encode " + paths[i];
            continue;
        }
        // Cuts the four characters of ".png", so "view_007.png" becomes "view_007.depth". The
        // length is fixed and must follow the extension given to names above.
        const std::string depth_path =
            Join(Join(o.out, "depth"), names[i].substr(0, names[i].size() - 4) + ".depth");
        // The depth map is written only once the image has been, as both report through the same
        // error entry.
        if (!Write_File(paths[i], std::string(png.begin(), png.end()), errors[i])) continue;
        Write_File(depth_path, Depth_Bytes(view), errors[i]);
    }
    // Going through the entries in view order reports the error of the lowest view, whichever
    // thread failed first.
    for (const std::string& e : errors)
        if (!e.empty()) {
            std::printf("%s\n", e.c_str());
            return 1;
        }
    // Releases the pixels and depths of all views, which nothing below uses, before the sparse
    // points are made.
    views.clear();

    const auto rendered = std::chrono::steady_clock::now();
    const std::vector<SparsePoint> points =
        Make_Sparse(mesh, caster, texture, cams, o.width, o.height, o.points, o.noise, o.seed);
    const auto sparse_done = std::chrono::steady_clock::now();
    const V3 extent = bounds.hi - bounds.lo;
    // Widens the box by 5 % of the extent on each side: -1..1 becomes -1.1..1.1.
    const Aabb box{bounds.lo - 0.05 * extent, bounds.hi + 0.05 * extent};
    const auto neighbours = Neighbours_By_Angle(cams, centre, 4, 60.0);

    // Some lines are written only when they apply. Without a texture line the texture is full,
    // without an exposure line the factor is 1, and a background line appears only when there is
    // no backdrop.
    std::string info;
    info += "object " + o.object + "\nrig " + o.rig + "\npreset " + o.preset + "\n";
    info += "seed " + std::to_string(o.seed) + "\nviews " + std::to_string(o.views) + "\n";
    info += "width " + std::to_string(o.width) + "\nheight " + std::to_string(o.height) + "\n";
    info += std::string("images ") + (o.colour ? "colour" : "grey") + "\n";
    info += "backdrop " + o.backdrop + "\n";
    if (o.texture != "full") info += "texture " + o.texture + "\n";
    if (!backdrop) info += "background " + std::to_string(kBackground) + "\n";
    if (o.exposure != 1.0) {
        char exposure[64];
        // %.9g prints 0.3 as "0.3", where std::to_string would give "0.300000" and cut small
        // values to six decimals.
        std::snprintf(exposure, sizeof exposure, "exposure %.9g\n", o.exposure);
        info += exposure;
    }
    info += "sparse_points " + std::to_string(points.size()) + "\n";
    char line[128];
    std::snprintf(line, sizeof line, "noise_px %.9g\n", o.noise);
    info += line;
    if (o.object == "sphere") info += "sphere_centre 0 0 0\nsphere_radius 1\n";

    // The text files, built and written one per thread.
    const std::vector<std::pair<std::string, std::function<std::string()>>> files = {
        {"truth.ply", [&] { return Ply_Text(mesh); }},
        {"scene.txt", [&] { return Scene_Text(paths, cams, box, neighbours); }},
        {"cameras_true.txt", [&] { return Cameras_True_Text(names, cams, o.width, o.height); }},
        {"sparse.nvm", [&] { return Nvm_Text(paths, cams, points); }},
        {"bundle.out", [&] { return Bundler_Text(cams, points); }},
        {"list.txt", [&] { return Bundler_List_Text(names); }},
        {"bundle-list.txt", [&] { return Bundler_List_Text(names); }},
        {"sparse/cameras.txt", [&] { return Colmap_Cameras_Text(cams, o.width, o.height); }},
        {"sparse/images.txt", [&] { return Colmap_Images_Text(names, cams, points); }},
        {"sparse/points3D.txt", [&] { return Colmap_Points_Text(points); }},
        {"sparse/0/cameras.bin", [&] { return Colmap_Cameras_Binary(cams, o.width, o.height); }},
        {"sparse/0/images.bin", [&] { return Colmap_Images_Binary(names, cams, points); }},
        {"sparse/0/points3D.bin", [&] { return Colmap_Points_Binary(points); }},
        {"info.txt", [&] { return info; }},
    };
    // The functions in files run only inside the loop below and refer to the local variables
    // instead of copying them. Points, cameras, neighbours and info must therefore be complete by
    // now and stay unchanged until the loop ends.
    std::vector<std::string> file_errors(files.size());
#pragma omp parallel for schedule(dynamic, 1)
    // The texts differ in size, so the dynamic schedule hands the next file to whichever thread is
    // free. As with the images, each thread fills only its own error entry.
    for (size_t i = 0; i < files.size(); ++i)
        Write_File(Join(o.out, files[i].first), files[i].second(), file_errors[i]);
    for (const std::string& e : file_errors)
        if (!e.empty()) {
            std::printf("%s\n", e.c_str());
            return 1;
        }
    const auto end = std::chrono::steady_clock::now();
    // The three stages printed below follow each other without a gap, so they add up to the total
    // apart from rounding.
    auto seconds = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
    // The seed is cast because uint64_t is unsigned long on some platforms, while %llu expects
    // unsigned long long.
    std::printf(
        "Kelvane_synth: %d views of %d x %d (%s, %s, seed %llu), %d facets, %zu sparse points -> %s\n",
        o.views, o.width, o.height, o.object.c_str(), o.rig.c_str(), (unsigned long long)o.seed, mesh.num_f(),
        points.size(), o.out.c_str());
    std::printf("time: %.2f s (views %.2f s, sparse %.2f s, other files %.2f s)\n", seconds(start, end),
                seconds(start, rendered), seconds(rendered, sparse_done), seconds(sparse_done, end));
    return 0;
}

}  // namespace

// The function try block also covers Parse and the strings built here, so an exception thrown in
// them ends in the handler's exit code too.
int main(int argc, char** argv) try {
    // Recognised only as the sole argument; next to others --version reaches Parse, which rejects
    // it as unknown.
    if (argc == 2 && std::string(argv[1]) == "--version") {
        std::printf("Kelvane_synth %s\n", KELVANE_VERSION);
        return 0;
    }
    Options options;
    std::string message;
    const int parsed = Parse(argc, argv, options, message);
    // A request for help is a success and exits with 0, while a usage error prints the same text
    // after its message and exits with 2. That keeps it apart from the 1 that Run returns when the
    // work itself fails.
    if (parsed == -1) {
        std::printf("%s", kUsage);
        return 0;
    }
    if (parsed != 0) {
        std::printf("Error: %s\n%s", message.c_str(), kUsage);
        return 2;
    }
    return Run(options);  // allocation or OpenCV failures end in the catch below
} catch (...) {
    return Report_Escaped_Exception();
}
