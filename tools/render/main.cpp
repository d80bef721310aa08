// Kelvane_render: pictures of a mesh, from the cameras of a scene file (alone, beside the photograph or
// blended over it) or from views around the mesh. Exit status 0 after writing every picture, 1 after a
// failure (unreadable input, a picture that cannot be written), 2 after a bad command line.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "common/escaped_exception.h"
#include "common/ply.h"
#include "common/scene.h"
#include "tools/render/render.h"

namespace {

// Printed for --help and after a command line error. The defaults quoted here are repeated as
// initial values in Options, so change both together.
const char* kUsage =
    "Usage: Kelvane_render MESH.ply --out DIR [--scene SCENE [--views all|I,J,...] [--side-by-side]\n"
    "                      [--overlay] [--max-size N]] [--orbit N [--size WxH] [--elevation DEG]]\n"
    "                      [--name PREFIX]\n"
    "  --out DIR          folder for the pictures (created when missing)\n"
    "  --scene SCENE      render through the cameras of this scene file, at the size of its images (its\n"
    "                     image paths are opened from the working folder, as the other programs do)\n"
    "  --max-size N       scene views whose longer side exceeds N pixels are drawn scaled down to N\n"
    "                     (default 1600; 0: full size)\n"
    "  --views LIST       the views of the scene to render, 0-based (default 0)\n"
    "  --side-by-side     also write the photograph and the rendering side by side\n"
    "  --overlay          also write the photograph with the rendering blended in 50/50 where the mesh is\n"
    "  --orbit N          render N views on a circle around the mesh; its up direction is the mean up of\n"
    "                     the scene's cameras when a scene is given, else +z\n"
    "  --size WxH         picture size of the orbit views (default 640x480)\n"
    "  --elevation DEG    height of the orbit above the mesh's centre, in degrees (default 20)\n"
    "  --name PREFIX      start of the picture names (default: the mesh file name without .ply)\n"
    "Pictures: PREFIX_view_NNN.png (and _side.png, _overlay.png), PREFIX_orbit_NN.png. Front faces are\n"
    "grey, back faces red.\n";

// Filled by Parse and then read by Run without being changed. An empty scene or an orbit of 0
// means that part was not requested, and an empty name asks Parse to derive one from the mesh.
struct Options {
    std::string mesh, out, scene, name;
    std::vector<int> views{0};
    bool all_views = false, side_by_side = false, overlay = false;
    int orbit = 0, width = 640, height = 480, max_size = 1600;
    double elevation = 20.0;
};

// Accepts a decimal number from 0 to 1000000 with nothing after it, and leaves v untouched on
// failure. The empty string needs its own test, because strtol would stop at the terminator and
// yield a valid-looking 0.
bool Parse_Int(const std::string& s, int& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise reject a good number.
    errno = 0;
    const long x = std::strtol(s.c_str(), &end, 10);
    if (*end != '\0' || errno == ERANGE || x < 0 || x > 1000000) return false;
    v = static_cast<int>(x);
    return true;
}

// 0 on success, -1 for --help, 2 with message on a bad command line.
int Parse(int argc, char** argv, Options& o, std::string& message) {
    std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the following argument as the option's value and advances i past it, so the loop
        // does not see it again. The argument is taken whatever it looks like: in "--out --scene",
        // the folder is "--scene".
        const auto value = [&](std::string& v) {
            if (i + 1 >= args.size()) return false;
            v = args[++i];
            return true;
        };
        std::string v;
        // Returns as soon as it is reached, so an error in an earlier argument is reported instead
        // of the help.
        if (a == "--help" || a == "-h") return -1;
        if (a == "--out") {
            // The comma operator stores the message and then returns 2; the other error returns
            // use the same form.
            if (!value(o.out)) return message = "--out needs a folder", 2;
        } else if (a == "--scene") {
            if (!value(o.scene)) return message = "--scene needs a scene file", 2;
        } else if (a == "--name") {
            if (!value(o.name) || o.name.empty()) return message = "--name needs a prefix", 2;
        } else if (a == "--views") {
            if (!value(v)) return message = "--views needs all or a list of view indices", 2;
            // Drops the default view 0, or the list of an earlier --views. For "all" the list
            // stays empty here, and Run fills it once the scene has told how many views there are.
            o.views.clear();
            o.all_views = v == "all";
            // Traced for "0,3": the items start at 0 and 2, then at becomes 4, past the size 3,
            // and the loop ends. The test is <= so that a trailing comma, as in "0,", leaves an
            // empty last item for Parse_Int to refuse.
            for (size_t at = 0; !o.all_views && at <= v.size();) {
                // find returns npos for the last item, and min turns that into the end of the
                // string.
                const size_t comma = std::min(v.find(',', at), v.size());
                int k = 0;
                if (!Parse_Int(v.substr(at, comma - at), k))
                    return message = "--views needs all or a list of view indices such as 0,3,5", 2;
                o.views.push_back(k);
                at = comma + 1;
            }
        } else if (a == "--max-size") {
            if (!value(v) || !Parse_Int(v, o.max_size))
                return message = "--max-size needs a number of pixels (0: full size)", 2;
        } else if (a == "--side-by-side") {
            o.side_by_side = true;
        } else if (a == "--overlay") {
            o.overlay = true;
        } else if (a == "--orbit") {
            if (!value(v) || !Parse_Int(v, o.orbit) || o.orbit < 1 || o.orbit > 360)
                return message = "--orbit needs a number of views from 1 to 360", 2;
        } else if (a == "--size") {
            // A missing value and a value without "x" both end up as npos and share one message.
            // Text after a second "x" is refused by Parse_Int, since the height must be all
            // digits.
            const size_t x = value(v) ? v.find('x') : std::string::npos;
            if (x == std::string::npos || !Parse_Int(v.substr(0, x), o.width) ||
                !Parse_Int(v.substr(x + 1), o.height) || o.width < 1 || o.height < 1 || o.width > 16384 ||
                o.height > 16384)
                return message = "--size needs WxH, each from 1 to 16384", 2;
        } else if (a == "--elevation") {
            char* end = nullptr;
            // The order matters: value fills v, then strtod sets end, and only then is end read.
            // The range test is written as a negation so that "nan", which strtod accepts, is
            // refused as well.
            if (!value(v) || (o.elevation = std::strtod(v.c_str(), &end), *end != '\0' || v.empty()) ||
                !(o.elevation >= -90.0 && o.elevation <= 90.0))
                return message = "--elevation needs degrees from -90 to 90", 2;
        } else if (!a.empty() && a[0] == '-') {
            // Comes after the known options, so whatever else begins with a dash is an error and
            // cannot be taken for the mesh.
            return message = "unknown option " + a, 2;
        } else if (o.mesh.empty()) {
            o.mesh = a;
        } else {
            return message = "more than one mesh: " + a, 2;
        }
    }
    // Checks that involve several options wait until all arguments are read, which leaves their
    // order on the command line free.
    if (o.mesh.empty()) return message = "no mesh given", 2;
    if (o.out.empty()) return message = "--out is required", 2;
    if (o.scene.empty() && o.orbit == 0) return message = "give --scene, --orbit or both", 2;
    // Both pictures need the photograph, which only a scene view has.
    if (o.scene.empty() && (o.side_by_side || o.overlay))
        return message = "--side-by-side and --overlay need --scene", 2;
    if (o.name.empty()) {
        o.name = std::filesystem::path(o.mesh).filename().string();
        // The length test keeps a file named just ".ply" from leaving an empty prefix. The
        // comparison is case-sensitive, so "a.PLY" keeps its ending.
        if (o.name.size() > 4 && o.name.compare(o.name.size() - 4, 4, ".ply") == 0)
            o.name.resize(o.name.size() - 4);
    }
    return 0;
}

// For example, name "cup", kind "view", index 7, 3 digits and suffix "_side" give
// cup_view_007_side.png in the output folder. The digits are a minimum: index 1000 is written in
// full.
std::string Picture_Path(const Options& o, const char* kind, int index, int digits, const char* suffix) {
    char num[32];
    std::snprintf(num, sizeof num, "%0*d", digits, index);
    return (std::filesystem::path(o.out) / (o.name + "_" + kind + "_" + num + suffix + ".png")).string();
}

// Prints the outcome either way, so callers only have to stop with status 1 on false.
bool Write(const cv::Mat& image, const std::string& path) {
    const Status st = Write_Png(image, path);
    if (!st) {
        std::cout << st.message << std::endl;
        return false;
    }
    std::cout << "wrote " << path << std::endl;
    return true;
}

void Report(const std::string& what, const Rendering& r) {
    std::cout << what << ": " << r.front_pixels << " pixels of front faces, " << r.back_pixels
              << " of back faces" << std::endl;
}

// Draws the scene views first, then the orbit, and stops at the first failure. Pictures written
// before that stay in the folder.
int Run(const Options& o) {
    TriMesh mesh;
    if (!Load_PLY(mesh, o.mesh)) return 1;
    std::error_code ec;
    // An existing folder is not an error. The overload with an error code is used so that a
    // failure gets its own message instead of an exception.
    std::filesystem::create_directories(o.out, ec);
    if (ec) {
        std::cout << "Error: cannot create " << o.out << ": " << ec.message() << std::endl;
        return 1;
    }

    // Stays empty without --scene; the orbit part tests its camera list to know whether there are
    // cameras to take directions from.
    Scene scene;
    if (!o.scene.empty()) {
        if (!Load_Scene(scene, o.scene)) return 1;
        const int n = static_cast<int>(scene.cameraList.size());
        std::vector<int> views = o.views;
        if (o.all_views)
            for (int k = 0; k < n; ++k) views.push_back(k);
        for (int k : views) {
            // Parse_Int lets no negative index through, so only the upper bound is tested.
            if (k >= n) {
                std::cout << "Error: " << o.scene << " holds " << n << " views; there is no view " << k
                          << std::endl;
                return 1;
            }
            // The camera is a copy, so scaling it leaves the scene's camera as loaded. The image
            // shares its pixels with the scene until the resize below gives grey a buffer of its
            // own.
            Camera cam = scene.cameraList[k];
            cv::Mat grey = scene.imgList[k];
            const int longer = std::max(grey.cols, grey.rows);
            // Views are only ever reduced: an image already within the limit keeps its size, and a
            // limit of 0 turns scaling off.
            const bool scaled = o.max_size > 0 && longer > o.max_size;
            if (scaled) {
                // As the image is resized: pixel centres map by (u + 0.5) s - 0.5.
                const double s = static_cast<double>(o.max_size) / longer;
                // A 4000 x 3000 image with a limit of 1600 has s = 0.4 and becomes 1600 x 1200.
                // The lower bound of 1 keeps a very narrow image from rounding to zero width or
                // height.
                const cv::Size size(std::max(1, static_cast<int>(std::lround(grey.cols * s))),
                                    std::max(1, static_cast<int>(std::lround(grey.rows * s))));
                // Taken from the rounded size rather than s, so the camera agrees with the pixels
                // really produced. At 3000 x 2001 with limit 1600, the height 1067.2 rounds to
                // 1067, and sy differs slightly from sx.
                const double sx = static_cast<double>(size.width) / grey.cols,
                             sy = static_cast<double>(size.height) / grey.rows;
                cam.fx *= sx;
                cam.fy *= sy;
                // Focal lengths only scale, but the principal point is a position and needs the
                // half-pixel shift: with sx = 0.4, cx = 1999.5 becomes 2000 x 0.4 - 0.5 = 799.5.
                cam.cx = (cam.cx + 0.5) * sx - 0.5;
                cam.cy = (cam.cy + 0.5) * sy - 0.5;
                cv::resize(grey, grey, size, 0, 0, cv::INTER_AREA);
            }
            // Both updates have to follow the scaling above, so that they work on the camera at
            // its final size.
            Update_Intrinsics(cam);
            Update_Projection(cam);
            Rendering r;
            if (const Status st = Render_Mesh(mesh, cam, grey.cols, grey.rows, r); !st) {
                std::cout << st.message << std::endl;
                return 1;
            }
            Report("view " + std::to_string(k), r);
            if (!Write(r.image, Picture_Path(o, "view", k, 3, ""))) return 1;
            if (o.side_by_side || o.overlay) {
                // The photograph in colour where it has colour; the scene holds it in grey.
                cv::Mat photo = cv::imread(scene.paths[k], cv::IMREAD_COLOR);
                // imgList[k] still has its original size here, since only grey was replaced. The
                // photograph is reduced only when it matched that size.
                if (scaled && photo.rows == scene.imgList[k].rows && photo.cols == scene.imgList[k].cols)
                    cv::resize(photo, photo, grey.size(), 0, 0, cv::INTER_AREA);
                // imread returns an empty image when the file cannot be read, so this falls back
                // to the grey image both then and when the sizes differ.
                if (photo.rows != grey.rows || photo.cols != grey.cols) photo = grey;
                if (o.side_by_side && !Write(Side_By_Side(photo, r), Picture_Path(o, "view", k, 3, "_side")))
                    return 1;
                if (o.overlay && !Write(Overlay(photo, r), Picture_Path(o, "view", k, 3, "_overlay")))
                    return 1;
            }
        }
    }

    // Runs with or without a scene. With one, it follows the scene views and borrows its cameras.
    if (o.orbit > 0) {
        Vec3d up{0, 0, 1}, start;
        const Vec3d* first = nullptr;
        if (!scene.cameraList.empty()) {
            const Vec3d mean_up = Mean_Up(scene.cameraList);
            // Up vectors that cancel out give a mean of length zero, which is no direction, so +z
            // is kept.
            if (Norm(mean_up) > 0.0) up = mean_up;
            start = Camera_Centre(scene.cameraList[0]);
            // Points at the local start, which outlives the call below; it stays null when there
            // is no scene camera.
            first = &start;
        }
        std::vector<Camera> cameras;
        if (const Status st =
                Orbit_Cameras(mesh, o.orbit, o.width, o.height, o.elevation, up, first, cameras);
            !st) {
            std::cout << st.message << std::endl;
            return 1;
        }
        // Uses the --size dimensions for both the cameras and the rendering; the two must agree.
        for (int k = 0; k < o.orbit; ++k) {
            Rendering r;
            if (const Status st = Render_Mesh(mesh, cameras[k], o.width, o.height, r); !st) {
                std::cout << st.message << std::endl;
                return 1;
            }
            Report("orbit view " + std::to_string(k), r);
            if (!Write(r.image, Picture_Path(o, "orbit", k, 2, ""))) return 1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) try {
    // Recognised only as the sole argument. Handled before Parse, which would reject it as an
    // unknown option.
    if (argc == 2 && std::string(argv[1]) == "--version") {
        std::cout << "Kelvane_render " KELVANE_VERSION << std::endl;
        return 0;
    }
    Options options;
    std::string message;
    const int parsed = Parse(argc, argv, options, message);
    if (parsed == -1) {
        std::cout << kUsage;
        return 0;
    }
    // A bad command line ends with 2, apart from the 1 that Run returns when the work itself
    // fails.
    if (parsed != 0) {
        std::cout << "Error: " << message << "\n" << kUsage;
        return 2;
    }
    return Run(options);  // allocation or image-library failures end in the catch below
} catch (...) {
    return Report_Escaped_Exception();
}
