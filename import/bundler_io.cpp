// Bundler reader. Layout after any leading '#' lines:
//   ncams npoints
//   ncams x: f k1 k2 / B (3 rows of 3) / b (3)
//   npoints x: x y z / r g b / k, then k x: camera feature u v
// A Bundler camera looks along -z with y up: R = (B0, -B1, -B2) by rows and t = (b0, -b1, -b2) give this
// system's axes; observation y is negated for the same reason (positions stay relative to the image
// centre). f = 0 marks a camera that was not reconstructed: it is skipped with its observations and the
// other cameras are renumbered. Image names come from a separate list, one
// line per camera, whose first token is the image path; only its file name is kept.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "import/point_records.h"
#include "import/sparse_reconstruction.h"
#include "import/text_cursor.h"

namespace {

bool Can_Open(const std::string& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return false;
    return static_cast<bool>(std::ifstream(path));
}

std::string Without_Directory(const std::string& token) {
    size_t cut = token.rfind('/');
    if (cut == std::string::npos) cut = token.rfind('\\');
    return cut == std::string::npos ? token : token.substr(cut + 1);
}

// The path with its file name replaced by name (the whole path when it has no directory part).
std::string Beside(const std::string& path, const std::string& name) {
    size_t cut = path.rfind('/');
    if (cut == std::string::npos) cut = path.rfind('\\');
    return cut == std::string::npos ? name : path.substr(0, cut + 1) + name;
}

// The determinant of R rounded to floats, computed in float.
float Float_Determinant(const double R64[9]) {
    float R[9];
    for (int k = 0; k < 9; ++k) R[k] = static_cast<float>(R64[k]);
    return R[0] * (R[4] * R[8] - R[5] * R[7]) - R[1] * (R[3] * R[8] - R[5] * R[6]) +
           R[2] * (R[3] * R[7] - R[4] * R[6]);
}

// Removes the cameras with f = 0 (not reconstructed), one "Warning: " line each, together with their
// observations; the other cameras are renumbered in file order. A point left without any observation is
// removed too, so that it cannot widen the bounding box of the cameras that remain.
Status Drop_Unreconstructed_Cameras(const std::string& source, SparseReconstruction& rec) {
    const size_t ncams = rec.cameras.size();
    std::vector<int> new_camera(ncams, -1);
    int kept_cameras = 0;
    for (size_t i = 0; i < ncams; ++i)
        if (rec.cameras[i].f != 0.0) new_camera[i] = kept_cameras++;
    if (static_cast<size_t>(kept_cameras) == ncams) return Status::Ok();

    std::vector<size_t> dropped_observations(ncams, 0);
    const size_t nobs = rec.measurement_camera.size();
    std::vector<int> seen(rec.points.size(), 0);  // per point: observations kept
    std::vector<int> had(rec.points.size(), 0);   // per point: observations read
    for (size_t k = 0; k < nobs; ++k) {
        const int p = rec.measurement_point[k];
        ++had[p];
        if (new_camera[rec.measurement_camera[k]] >= 0)
            ++seen[p];
        else
            ++dropped_observations[rec.measurement_camera[k]];
    }
    // A point keeps its place unless all its observations were in skipped cameras.
    std::vector<int> new_point(rec.points.size(), -1);
    int kept_points = 0;
    for (size_t p = 0; p < rec.points.size(); ++p)
        if (seen[p] > 0 || had[p] == 0) {
            new_point[p] = kept_points;
            rec.points[kept_points] = rec.points[p];
            for (int c = 0; c < 3; ++c) rec.point_colors[3 * kept_points + c] = rec.point_colors[3 * p + c];
            ++kept_points;
        }
    rec.points.resize(kept_points);
    rec.point_colors.resize(3 * static_cast<size_t>(kept_points));

    size_t kept_obs = 0;
    for (size_t k = 0; k < nobs; ++k) {
        const int c = new_camera[rec.measurement_camera[k]];
        if (c < 0) continue;
        rec.measurement_camera[kept_obs] = c;
        rec.measurement_point[kept_obs] = new_point[rec.measurement_point[k]];
        rec.measurement_pos[kept_obs] = rec.measurement_pos[k];
        ++kept_obs;
    }
    rec.measurement_camera.resize(kept_obs);
    rec.measurement_point.resize(kept_obs);
    rec.measurement_pos.resize(kept_obs);

    size_t kept = 0;
    for (size_t i = 0; i < ncams; ++i) {
        if (new_camera[i] < 0) {
            std::cout << "Warning: " << source << ": camera " << i << " (" << rec.image_names[i]
                      << ") has the focal length 0 (not reconstructed); it is skipped with its "
                      << dropped_observations[i] << " observations\n";
            continue;
        }
        rec.cameras[kept] = rec.cameras[i];
        rec.image_names[kept] = rec.image_names[i];
        ++kept;
    }
    rec.cameras.resize(kept);
    rec.image_names.resize(kept);
    if (kept < 2)
        return Status::Error("Error: " + source + ": " + std::to_string(kept) + " of the " +
                             std::to_string(ncams) +
                             " cameras were reconstructed (focal length not 0); at least 2 are needed");
    return Status::Ok();
}

Status Parse_Bundler(TextCursor& cur, std::optional<TextCursor>& list, SparseReconstruction& rec) {
    rec.format = SparseFormat::kBundler;
    cur.Skip_White_Space();
    while (cur.Peek() == '#') {
        cur.Skip_Line();
        cur.Skip_White_Space();
    }

    int ncams = 0, npoints = 0;
    if (!cur.Int(ncams)) return cur.Fail("the camera count");
    if (!cur.Int(npoints)) return cur.Fail("the point count");
    if (ncams < 2 || npoints < 2)
        return cur.Error("the file holds " + std::to_string(ncams) + " cameras and " +
                         std::to_string(npoints) + " points; at least 2 of each are needed");
    if (!cur.Can_Hold(15ull * ncams + 7ull * npoints, 1))
        return cur.Error("the counts " + std::to_string(ncams) + " cameras and " + std::to_string(npoints) +
                         " points are larger than the file could hold");
    std::cout << ncams << " cameras; " << npoints << " 3D points;\n";
    rec.cameras.reserve(ncams);
    rec.image_names.reserve(ncams);

    bool checked_rotation = false;
    for (int i = 0; i < ncams; ++i) {
        double v[15];
        for (double& x : v)
            if (!cur.Double_In_Float_Range(x)) return cur.Fail("the parameters of camera " + std::to_string(i));
        SparseCamera cam;
        cam.f = v[0];
        cam.radial = v[1];
        cam.distortion_type = 1;
        const double* B = v + 3;
        const double* b = v + 12;
        for (int c = 0; c < 3; ++c) {
            cam.R[c] = B[c];
            cam.R[3 + c] = -B[3 + c];
            cam.R[6 + c] = -B[6 + c];
        }
        cam.t[0] = b[0];
        cam.t[1] = -b[1];
        cam.t[2] = -b[2];

        std::string name = "unknown";
        std::string token;
        if (list && list->Token(token)) {
            // The list has one line per camera, also for the cameras that were not reconstructed, so the
            // whole line is consumed either way; an unreconstructed camera keeps its name for its warning.
            list->Skip_Line();
            name = Without_Directory(token);
            if (cam.f != 0.0) {
                if (!checked_rotation) {
                    std::cout << "Check rotation matrix: " << Float_Determinant(cam.R) << "\n";
                    checked_rotation = true;
                }
            }
        } else if (list) {
            std::cout << "Warning: " << list->Source() << ": the image list ends before camera " << i
                      << "; it and the cameras after it are named \"unknown\"\n";
            list.reset();
        }
        rec.cameras.push_back(cam);
        rec.image_names.push_back(name);
    }
    std::string extra;
    if (list && list->Token(extra))
        std::cout << "Warning: " << list->Source() << ": the image list holds more entries than the " << ncams
                  << " cameras; check that it belongs to this file\n";

    if (const Status st = Read_Point_Records(cur, npoints, ncams, -1.0, rec); !st) return st;
    if (const Status st = Drop_Unreconstructed_Cameras(cur.Source(), rec); !st) return st;

    std::cout << rec.cameras.size() << " cameras; " << rec.points.size() << " 3D points; "
              << rec.measurement_camera.size() << " projections\n";
    return Status::Ok();
}

Status Parse_Bundler_With_List(const std::string& path, std::string text, SparseReconstruction& rec) {
    std::optional<TextCursor> list;
    const std::string list_path = Find_Bundler_Image_List(path);
    if (!list_path.empty()) {
        std::string list_text;
        const Status st = TextCursor::Load_File(list_path, list_text);
        if (!st) return st;
        list.emplace(std::move(list_text), list_path);
        std::cout << "Using image list: " << list_path << "\n";
    } else {
        std::cout << "Warning: " << path
                  << ": no image list found beside it; its cameras are named \"unknown\"\n";
    }
    TextCursor cur(std::move(text), path);
    return Parse_Bundler(cur, list, rec);
}

}  // namespace

std::string Find_Bundler_Image_List(const std::string& path) {
    const size_t out = path.find(".out");
    if (out != std::string::npos) {
        const std::string dashed = path.substr(0, out) + "-list.txt";
        if (Can_Open(dashed)) return dashed;
    }
    // Some exporters write <base>.bundle.out beside <base>.list.txt.
    const std::string bundle_suffix = ".bundle.out";
    if (path.size() > bundle_suffix.size() &&
        path.compare(path.size() - bundle_suffix.size(), bundle_suffix.size(), bundle_suffix) == 0) {
        const std::string dotted = path.substr(0, path.size() - bundle_suffix.size()) + ".list.txt";
        if (Can_Open(dotted)) return dotted;
    }
    for (const char* name : {"image_list.txt", "list.txt"}) {
        const std::string candidate = Beside(path, name);
        if (Can_Open(candidate)) return candidate;
    }
    return {};
}

Status Read_Bundler(const std::string& path, std::istream& in, SparseReconstruction& rec) {
    std::string text;
    if (!TextCursor::Slurp(in, text)) return Status::Error("Error: " + path + ": cannot read the input");
    return Parse_Bundler_With_List(path, std::move(text), rec);
}

Status Read_Bundler(const std::string& path, SparseReconstruction& rec) {
    std::string text;
    const Status st = TextCursor::Load_File(path, text);
    if (!st) return st;
    return Parse_Bundler_With_List(path, std::move(text), rec);
}
