/*
 * Turns a sparse reconstruction file into a scene: images, cameras, neighbour lists and a bounding
 * box. The main import reads the model, then checks and loads each image while building its
 * camera, so paths, images, cameras and image limits share one index. The measurements then give
 * the neighbours and the number of views per point, and the box is computed from the points
 * according to the requested type. Last, box and cameras move to a local frame, so anything that
 * compares them with the model's points has to be done in model coordinates. The first error ends
 * the import and leaves the scene partly filled.
 */
#include "import/import_scene.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <limits>
#include <locale>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <unordered_map>
#include <utility>

#include "common/output_path.h"
#include "import/object_box.h"

namespace fs = std::filesystem;

namespace {

// Prints the message and returns the same text as an error, so the console and the caller get
// identical wording.
Status Fail(const std::string& message) {
    std::cout << message << std::endl;
    return Status::Error(message);
}

// The scene file separates its values by white space, so a name holding any of these characters
// could not be read back as one token.
bool Has_White_Space(const std::string& s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    });
}

// Every failure ends as an empty matrix, whether the file is missing, cannot be decoded or makes
// OpenCV throw. The caller tests the size and looks up the reason.
cv::Mat Load_Grey(const std::string& path) {
    // A missing file is reported by the caller; OpenCV would add a warning of its own.
    std::error_code ec;
    // The overload with an error code does not throw when the path cannot be examined; it returns
    // false.
    if (!fs::is_regular_file(path, ec)) return cv::Mat();
    try {
        return cv::imread(path, cv::IMREAD_GRAYSCALE);
    } catch (const cv::Exception&) {
        return cv::Mat();
    }
}

}  // namespace

std::string Default_COLMAP_Image_Folder(const std::string& model_folder) {
    // The path is resolved as text, without touching the disk: "scene/sparse" becomes
    // "scene/sparse/../images" and then "scene/images".
    return (fs::path(model_folder) / ".." / "images").lexically_normal().string();
}

// Counts, for every pair of images, the points both observe. Measurements of one point must be
// adjacent in rec, because each run of equal point indices is treated as one point.
std::vector<std::vector<int>> Select_Image_Neighbors(const SparseReconstruction& rec, int n) {
    std::vector<std::unordered_map<int, int>> shared(std::max(n, 0));
    std::vector<char> seen_flag(shared.size(), 0);
    std::vector<int> seen;
    const std::vector<int>& cams = rec.measurement_camera;
    const std::vector<int>& pts = rec.measurement_point;
    const size_t m = std::min(cams.size(), pts.size());
    for (size_t begin = 0; begin < m;) {
        size_t end = begin;
        while (end < m && pts[end] == pts[begin]) ++end;
        seen.clear();
        for (size_t k = begin; k < end; ++k) {
            const int c = cams[k];
            // Measurements with a camera outside 0 to n - 1 are ignored, and the flag lets a
            // camera enter once per point. Cameras 0, 2, 2, 5 give the pairs 0-2, 0-5 and 2-5,
            // each counted once.
            if (c >= 0 && c < n && !seen_flag[c]) {
                seen_flag[c] = 1;
                seen.push_back(c);
            }
        }
        for (size_t a = 0; a < seen.size(); ++a)
            for (size_t b = a + 1; b < seen.size(); ++b) {
                ++shared[seen[a]][seen[b]];
                ++shared[seen[b]][seen[a]];
            }
        // Clearing just the flags that were set keeps the cost tied to the track length rather
        // than to the number of images.
        for (int c : seen) seen_flag[c] = 0;
        begin = end;
    }

    std::vector<std::vector<int>> neighbors(shared.size());
    std::vector<std::pair<int, int>> candidates;  // (shared count, image)
    for (size_t i = 0; i < shared.size(); ++i) {
        candidates.clear();
        for (const auto& [l, count] : shared[i])
            if (count >= kNeighborMinSharedPoints) candidates.emplace_back(count, l);
        // The hash map yields images in no fixed order. Sorting by count and then by index, both
        // descending, makes the result the same on every run.
        std::sort(candidates.begin(), candidates.end(), std::greater<>());
        for (const auto& c : candidates) neighbors[i].push_back(c.second);
    }
    return neighbors;
}

// Counts distinct cameras per point. Unlike Select_Image_Neighbors it keeps a camera list for each
// point, so the measurements may come in any order.
std::vector<int> Count_Point_Views(const SparseReconstruction& rec, int camera_count) {
    std::vector<int> views(rec.points.size(), 0);
    std::vector<std::vector<int>> seen_by(rec.points.size());
    const size_t m = std::min(rec.measurement_camera.size(), rec.measurement_point.size());
    for (size_t k = 0; k < m; ++k) {
        const int c = rec.measurement_camera[k], p = rec.measurement_point[k];
        if (c < 0 || c >= camera_count || p < 0 || static_cast<size_t>(p) >= views.size()) continue;
        std::vector<int>& cams = seen_by[p];
        if (std::find(cams.begin(), cams.end(), c) != cams.end()) continue;
        cams.push_back(c);
        ++views[p];
    }
    return views;
}

// Needs at least one value, as n - 1 would wrap around for an empty vector, and the same number on
// each axis. The parameter is a pointer to the caller's vectors, whose order changes here.
void Trim_To_Percentiles(std::vector<double> values[3], double lo[3], double hi[3]) {
    // Rank r of n sorted values at share q: r = q (n - 1), rounded outwards.
    const size_t n = values[0].size();
    // With a share of 0.01 and 151 values the ranks are floor(1.5) = 1 and ceil(148.5) = 149. With
    // 3 values they are 0 and 2, so small sets lose nothing.
    const size_t low_rank = static_cast<size_t>(std::floor(kBoxTrimmedShare * (n - 1)));
    const size_t high_rank = static_cast<size_t>(std::ceil((1.0 - kBoxTrimmedShare) * (n - 1)));
    for (int a = 0; a < 3; ++a) {
        std::vector<double>& v = values[a];
        std::nth_element(v.begin(), v.begin() + low_rank, v.end());
        lo[a] = v[low_rank];
        // The reordering by the first call does no harm, since nth_element accepts any order and
        // no value has been removed.
        std::nth_element(v.begin(), v.begin() + high_rank, v.end());
        hi[a] = v[high_rank];
    }
}

void Print_Points_Outside(const std::vector<std::array<double, 4>>& points, const Box3& box) {
    size_t outside = 0;
    for (const std::array<double, 4>& p : points) outside += !box.Contains(Vec3d{p[0], p[1], p[2]});
    std::ostringstream line;
    // The classic locale keeps the decimal point and leaves out digit grouping, whatever the
    // global locale is.
    line.imbue(std::locale::classic());
    line << outside << " of " << points.size() << " sparse points ("
         << (points.empty() ? 0.0 : 100.0 * double(outside) / double(points.size()))
         << " %) lie outside the bounding box";
    std::cout << line.str() << std::endl;
}

// Type 1 takes the points inside every image, type 2 those with enough views, and any other value
// takes all points. The box is written only on success, so it keeps its old content after an
// error.
Status Compute_Bounding_Box(const std::vector<std::array<double, 4>>& points, const std::vector<int>& views,
                            const std::vector<Camera>& cameras,
                            const std::vector<std::array<double, 2>>& limits, int type, Box3& box,
                            bool print) {
    // Hides the function of the same name in this scope, so that a caller passing print = false
    // gets the error without any output.
    const auto Fail = [print](const std::string& message) {
        if (print) std::cout << message << std::endl;
        return Status::Error(message);
    };
    // Infinite start values: every point that takes part sets the box, wherever it lies.
    constexpr double kInf = std::numeric_limits<double>::infinity();
    double lo[3] = {kInf, kInf, kInf};
    double hi[3] = {-kInf, -kInf, -kInf};
    std::vector<double> values[3];  // type 2: the coordinates of the points taking part, per axis
    size_t used = 0;
    for (size_t k = 0; k < points.size(); ++k) {
        const std::array<double, 4>& p = points[k];
        if (type == 1) {
            const Vec3d X{p[0], p[1], p[2]};
            size_t inside = 0;
            for (size_t i = 0; i < cameras.size() && i < limits.size(); ++i) {
                const Pixel2d uv = Project_Point(cameras[i], X);
                // The upper limits are exclusive, and a projection that is not a number fails
                // these comparisons and counts as outside.
                if (uv.u >= 0.0 && uv.u < limits[i][0] && uv.v >= 0.0 && uv.v < limits[i][1]) ++inside;
            }
            if (inside != cameras.size()) continue;
        } else if (type == 2) {
            // A point without an entry in views is treated like one with too few views.
            if (k >= views.size() || views[k] < kBoxMinViews) continue;
            for (int a = 0; a < 3; ++a) values[a].push_back(p[a]);
        }
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], p[a]);
            hi[a] = std::max(hi[a], p[a]);
        }
        ++used;
    }
    // This has to stand before the trimming, which cannot work on empty vectors.
    if (used == 0) {
        if (type == 1) return Fail("Error: no sparse point is seen by every camera; use type 0");
        if (type == 2)
            return Fail("Error: no sparse point is seen by " + std::to_string(kBoxMinViews) +
                        " images or more; use type 0");
        return Fail("Error: the reconstruction holds no sparse point; no bounding box can be computed");
    }
    // Replaces the plain minimum and maximum by the percentile values; the margin below is then
    // added to the trimmed extent.
    if (type == 2) Trim_To_Percentiles(values, lo, hi);
    for (int a = 0; a < 3; ++a) {
        // Both sides use the extent measured before the margin. An axis on which all points agree
        // has extent 0 and stays flat.
        const double extent = hi[a] - lo[a];
        box.min[a] = lo[a] - kBoundingBoxMargin * extent;
        box.max[a] = hi[a] + kBoundingBoxMargin * extent;
    }
    const std::string of = std::to_string(used) + " of " + std::to_string(points.size()) + " sparse points";
    if (!print) return Status::Ok();
    if (type == 1)
        std::cout << "Bounding box type 1: the " << of << " inside every image" << std::endl;
    else if (type == 2)
        std::cout << "Bounding box type 2: the " << of << " seen by " << kBoxMinViews
                  << " images or more, 1st to 99th percentile per axis" << std::endl;
    else
        std::cout << "Bounding box type 0: all " << points.size() << " sparse points" << std::endl;
    return Status::Ok();
}

void Warn_When_Box_Is_Large(const std::vector<std::array<double, 4>>& points, const std::vector<int>& views,
                            const Box3& box) {
    Box3 robust;
    // Type 2 does not look at cameras or limits, so empty lists are enough. If no point has the
    // needed views there is nothing to compare with, and no warning appears.
    if (!Compute_Bounding_Box(points, views, {}, {}, 2, robust, false)) return;
    double volume = 1.0, robust_volume = 1.0;
    for (int a = 0; a < 3; ++a) {
        volume *= box.max[a] - box.min[a];
        robust_volume *= robust.max[a] - robust.min[a];
    }
    // A flat type 2 box has volume 0 and gives no usable ratio. The negated comparisons also
    // return when a volume is not a number. For example, 10 x 10 x 10 against 2 x 2 x 2 gives a
    // ratio of 125.
    if (!(robust_volume > 0.0) || !(volume > kLargeBoxVolumeRatio * robust_volume)) return;
    std::ostringstream line;
    line.imbue(std::locale::classic());
    line.precision(3);
    line << "Warning: the bounding box of type 0 holds " << volume / robust_volume
         << " times the volume of the box of the points seen by " << kBoxMinViews
         << " images or more (type 2): far background points or stray matches widen it, and the mesh may then "
            "take in the backdrop; box type 2 or 3 leaves them out";
    std::cout << line.str() << std::endl;
}

Status Import_Sparse_Reconstruction(Scene& scene, const std::string& path, int type,
                                    const std::string& image_folder) {
    std::cout << "loading from NVM file " << path << "\tTYPE_BoundingBox " << type << " ..." << std::endl;
    // The lists are filled by appending, so entries from an earlier import would shift every index
    // if they stayed.
    scene.imgList.clear();
    scene.paths.clear();
    scene.cameraList.clear();
    scene.image_neighbors.clear();
    scene.origin = {};

    SparseReconstruction rec;
    const Status read = Read_Sparse_Reconstruction(path, rec);
    if (!read) return Fail(read.message);
    if (rec.format == SparseFormat::kPlain)
        return Fail("Error: " + path +
                    ": the plain format carries no image names; use NVM, Bundler or a COLMAP model");

    const bool colmap = rec.format == SparseFormat::kColmap;
    std::cout << "Input format: "
              << (colmap ? "COLMAP model" : rec.format == SparseFormat::kBundler ? "Bundler file" : "NVM file")
              << std::endl;
    std::string folder;
    if (colmap) {
        folder = image_folder.empty() ? Default_COLMAP_Image_Folder(path) : image_folder;
        std::cout << "Using image folder: " << folder << std::endl;
    } else if (!image_folder.empty()) {
        std::cout << "Warning: the image folder " << image_folder
                  << " applies to COLMAP models only; image names are used as they stand" << std::endl;
    }

    const size_t n = rec.cameras.size();
    std::vector<std::array<double, 2>> limits;
    limits.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const SparseCamera& sc = rec.cameras[i];
        const std::string name =
            colmap ? (fs::path(folder) / rec.image_names[i]).string() : rec.image_names[i];
        // Checked before the image is opened, so a name the scene file cannot hold is refused even
        // if the image exists.
        if (name.empty() || Has_White_Space(name))
            return Fail(
                "Error: \"" + name + "\": camera " + std::to_string(i) +
                ": an image path that is empty or holds white space cannot be written to the scene file");
        cv::Mat image = Load_Grey(name);
        if (image.rows < 1 || image.cols < 1) {
            // The short line with the name is printed first; Fail then adds the reason and where
            // the image was looked for.
            std::cout << "Error: fail to load " << name << std::endl;
            const std::string why = "Error: " + name + ": " + Image_Failure_Reason(name);
            if (colmap)
                return Fail(why + "; the images of a COLMAP model are looked for in " + folder +
                            ", and the fourth argument of Kelvane_import names another folder");
            return Fail(why + "; " + (rec.format == SparseFormat::kBundler ? "Bundler" : "NVM") +
                        " image names are opened relative to the working folder " + Working_Folder() +
                        ", so run the import from the folder they are relative to");
        }

        Camera cam;
        if (sc.has_intrinsics) {
            // Intrinsics are given in pixels of the size stated in the model, so they would not
            // fit an image that was resized afterwards.
            if (image.cols != sc.width || image.rows != sc.height)
                return Fail("Error: " + name + ": the image is " + std::to_string(image.cols) + " x " +
                            std::to_string(image.rows) + " pixels but its camera in the model is " +
                            std::to_string(sc.width) + " x " + std::to_string(sc.height));
            cam.fx = sc.fx;
            cam.fy = sc.fy;
            cam.cx = sc.cx;
            cam.cy = sc.cy;
        } else {
            cam.fx = cam.fy = sc.f;
            // Integer division: a width of 65 gives cx = 32, and the limit derived from it below
            // is 64, not 65.
            cam.cx = image.cols / 2;
            cam.cy = image.rows / 2;
        }
        // The negated comparison also rejects a focal length that is not a number; isfinite is
        // needed for infinity, which passes the first test.
        if (!(cam.fx > 0.0) || !(cam.fy > 0.0) || !std::isfinite(cam.fx) || !std::isfinite(cam.fy)) {
            std::ostringstream msg;
            msg.imbue(std::locale::classic());
            msg << "Error: " << path << ": camera " << i << " (" << name << ") has the focal length "
                << cam.fx << ", which is not positive";
            return Fail(msg.str());
        }
        std::copy(sc.R, sc.R + 9, cam.R);
        std::copy(sc.t, sc.t + 3, cam.t);
        Update_Intrinsics(cam);
        Update_Projection(cam);
        // The inside test of the box uses twice the principal point where the format gives no image size,
        // and the image itself where the model's principal point need not be central.
        limits.push_back(sc.has_intrinsics ? std::array<double, 2>{double(image.cols), double(image.rows)}
                                           : std::array<double, 2>{2 * cam.cx, 2 * cam.cy});
        // The three lists grow together and only after all checks of this camera, so entry i
        // describes the same image in each.
        scene.paths.push_back(name);
        scene.imgList.push_back(image);
        scene.cameraList.push_back(cam);
    }
    std::cout << n << " images have been loaded from the NVM file for processing" << std::endl;

    scene.image_neighbors = Select_Image_Neighbors(rec, static_cast<int>(n));

    Box3 box;
    const std::vector<int> views = Count_Point_Views(rec, static_cast<int>(n));
    const Status boxed = type == 3
                             ? Compute_Object_Box(rec.points, views, scene.cameraList, limits, scene.imgList,
                                                  scene.image_neighbors, box)
                             : Compute_Bounding_Box(rec.points, views, scene.cameraList, limits, type, box);
    // Returned without Fail, because Compute_Bounding_Box prints its own message and it would
    // otherwise appear twice.
    if (!boxed) return boxed;

    // The scene keeps its box in single precision, relative to the origin of its local frame (0 near the
    // origin); the cameras move to that frame too, and Save_Scene moves both back.
    scene.origin = Local_Frame_Origin(box);
    Box3 kept;  // the box as the scene file will hold it
    for (int a = 0; a < 3; ++a) {
        // The subtraction is done in double and only the small difference is rounded to float.
        // Casting first would lose the detail of a model far from the origin.
        scene.BoundingBox.min[a] = static_cast<float>(box.min[a] - scene.origin[a]);
        scene.BoundingBox.max[a] = static_cast<float>(box.max[a] - scene.origin[a]);
        // Adding the origin back gives the rounded box in model coordinates, the frame in which
        // rec.points still are.
        kept.min[a] = scene.BoundingBox.min[a] + scene.origin[a];
        kept.max[a] = scene.BoundingBox.max[a] + scene.origin[a];
    }
    if (!Is_Zero(scene.origin))
        for (Camera& cam : scene.cameraList) Camera_To_Local_Frame(cam, scene.origin);

    // Uses the rounded box, so the count matches what is saved. Any type other than 1 to 3 was
    // computed from all points and gets the size warning instead.
    if (type >= 1 && type <= 3) Print_Points_Outside(rec.points, kept);
    if (type != 1 && type != 2 && type != 3) Warn_When_Box_Is_Large(rec.points, views, box);
    Print_Bounding_Box(std::cout, scene.BoundingBox, scene.origin);
    return Status::Ok();
}
