// Kelvane_eval: how far a reconstructed mesh is from the true surface.
//
//   Kelvane_eval MESH.ply TRUTH.ply [--scene SCENE] [--threshold T | --threshold-frac F] [--samples N]
//
// Both surfaces are sampled by area (N samples each, deterministic). Accuracy is the distance from the mesh
// samples to the true surface (mean, median, 90th percentile); completeness is the share of the true area
// whose samples lie within the threshold of the mesh (default: 1 % of the true mesh's bounding-box
// diagonal). With --scene, the true samples seen by at least one camera of the scene file (in its image,
// in front of it and not hidden by the true surface; grazing views count) form the visible truth, and its
// completeness is printed as well, and the accuracy of the part of the mesh whose nearest true point is
// visible. Distances are exact point-to-triangle distances.
//
// Output: one "key value [comment]" line per figure, lengths in scene units with their fraction of the
// diagonal. Exit status 0 after a completed evaluation, 1 when an input cannot be read or is empty, 2 on a
// bad command line.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "common/escaped_exception.h"
#include "common/ply.h"
#include "common/scene_io.h"
#include "common/trimesh.h"
#include "tools/eval/surface.h"

namespace {

using eval::Sample;

struct Options {
    std::string mesh, truth, scene;
    double threshold = -1.0;  // absolute; < 0: from the fraction
    double threshold_frac = 0.01;
    size_t samples = 200000;
};

const char* kUsage =
    "Usage: Kelvane_eval MESH.ply TRUTH.ply [options]\n"
    "  --scene SCENE         also report completeness of the truth seen by the scene's cameras\n"
    "  --threshold T         completeness distance in scene units\n"
    "  --threshold-frac F    completeness distance as a fraction of the truth's diagonal (default 0.01)\n"
    "  --samples N           samples per surface (default 200000)\n";

bool Parse_Number(const std::string& s, double& v) {
    char* end = nullptr;
    v = std::strtod(s.c_str(), &end);
    return !s.empty() && *end == '\0' && std::isfinite(v);
}

// 0: ok; 2: usage error (message set); -1: help.
int Parse(int argc, char** argv, Options& o, std::string& message) {
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](std::string& v) {
            if (i + 1 >= argc) return false;
            v = argv[++i];
            return true;
        };
        std::string v;
        double x = 0.0;
        if (a == "--help" || a == "-h") return -1;
        if (a == "--scene") {
            if (!value(o.scene)) return message = "--scene needs a file", 2;
        } else if (a == "--threshold") {
            if (!value(v) || !Parse_Number(v, x) || !(x > 0.0))
                return message = "--threshold needs a number > 0", 2;
            o.threshold = x;
        } else if (a == "--threshold-frac") {
            if (!value(v) || !Parse_Number(v, x) || !(x > 0.0) || x > 1.0)
                return message = "--threshold-frac needs a number in (0, 1]", 2;
            o.threshold_frac = x;
        } else if (a == "--samples") {
            if (!value(v) || !Parse_Number(v, x) || x < 100 || x > 1e8 || x != std::floor(x))
                return message = "--samples needs an integer in 100..100000000", 2;
            o.samples = size_t(x);
        } else if (a.size() > 1 && a[0] == '-') {
            return message = "unknown option " + a, 2;
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 2) return message = "two PLY files are needed: the mesh and the true mesh", 2;
    o.mesh = positional[0];
    o.truth = positional[1];
    return 0;
}

bool Load_Triangles(const std::string& path, eval::Triangles& tris, double& area) {
    TriMesh mesh;
    const Status st = Load_PLY(mesh, path);
    if (!st.ok) return false;  // the reader has printed the reason
    tris = eval::From_Mesh(mesh.vertices, mesh.facets);
    area = 0.0;
    for (size_t i = 0; i < tris.size(); ++i) area += tris.Area(i);
    if (!(area > 0.0)) {
        std::cout << "Error: " << path << ": the mesh has no surface (" << mesh.num_f << " facets, area 0)"
                  << std::endl;
        return false;
    }
    return true;
}

double Mean(const std::vector<double>& values) {
    double sum = 0.0;
    for (double v : values) sum += v;
    return values.empty() ? 0.0 : sum / double(values.size());
}

// Value at quantile q of sorted values, interpolating between neighbours.
double Quantile(const std::vector<double>& sorted, double q) {
    const double pos = q * double(sorted.size() - 1);
    const size_t i = size_t(std::floor(pos));
    const double f = pos - double(i);
    return i + 1 < sorted.size() ? (1.0 - f) * sorted[i] + f * sorted[i + 1] : sorted[i];
}

// The cameras of a scene as seen from the true surface; sizes[c] is the size of camera c's image.
class Camera_Views {
  public:
    Camera_Views(const Scene& scene, const std::vector<cv::Size>& sizes, const eval::Triangle_Tree& truth,
                 double diagonal)
        : sizes_(sizes), truth_(truth), eps_(1e-7 * diagonal), cams_(scene.cameraList) {
        for (Camera& c : cams_) {
            Update_Intrinsics(c);
            Update_Projection(c);
            centres_.push_back(Camera_Centre(c));
        }
    }

    // True when a camera sees the point p of the true surface (normal n): inside its image, in front of
    // it, with nothing of the true surface between the camera centre and p.
    bool Seen(const Vec3d& p, const Vec3d& n) const {
        // Cameras facing the point most directly first: the first test usually settles it.
        std::vector<std::pair<double, int>> order;
        for (size_t c = 0; c < cams_.size(); ++c) {
            const Vec3d to_cam = centres_[c] - p;
            order.push_back({-std::fabs(Dot(n, to_cam)) / Norm(to_cam), int(c)});
        }
        std::sort(order.begin(), order.end());
        for (const auto& [key, c] : order) {
            const cv::Size& img = sizes_[size_t(c)];
            const Pixel2d px = Project_Point(cams_[size_t(c)], p);
            if (px.u < 0.0 || px.v < 0.0 || px.u > img.width - 1 || px.v > img.height - 1) continue;
            const Vec3d to_point = p - centres_[size_t(c)];
            const double dist = Norm(to_point);
            // Stop short of the point so that its own triangle does not count as an occluder.
            if (!truth_.Blocked(centres_[size_t(c)], (1.0 / dist) * to_point, dist * (1.0 - 1e-7) - eps_))
                return true;
        }
        return false;
    }

  private:
    const std::vector<cv::Size>& sizes_;
    const eval::Triangle_Tree& truth_;
    double eps_;
    std::vector<Camera> cams_;
    std::vector<Vec3d> centres_;
};

Vec3d Unit_Normal(const eval::Triangles& tris, int t) {
    const Vec3d n = Cross(tris.b[size_t(t)] - tris.a[size_t(t)], tris.c[size_t(t)] - tris.a[size_t(t)]);
    const double len = Norm(n);
    return len > 0.0 ? (1.0 / len) * n : n;
}

int Run(const Options& o) {
    eval::Triangles mesh_tris, truth_tris;
    double mesh_area = 0.0, truth_area = 0.0;
    if (!Load_Triangles(o.mesh, mesh_tris, mesh_area) || !Load_Triangles(o.truth, truth_tris, truth_area))
        return 1;
    // Only the cameras and the image sizes are needed: the images are not decoded.
    Scene scene;
    std::vector<cv::Size> image_sizes;
    if (!o.scene.empty()) {
        const Status st = Read_Scene_File(scene, o.scene, [&](size_t i) {
            image_sizes.resize(i + 1);
            return Read_Scene_Image_Size(scene.paths[i], image_sizes[i]);
        });
        if (!st.ok) return 1;  // the reader has printed the reason
    }

    Vec3d lo{1e300, 1e300, 1e300}, hi{-1e300, -1e300, -1e300};
    for (size_t i = 0; i < truth_tris.size(); ++i)
        for (const Vec3d& v : {truth_tris.a[i], truth_tris.b[i], truth_tris.c[i]}) {
            lo = {std::min(lo.x, v.x), std::min(lo.y, v.y), std::min(lo.z, v.z)};
            hi = {std::max(hi.x, v.x), std::max(hi.y, v.y), std::max(hi.z, v.z)};
        }
    const double diagonal = Norm(hi - lo);
    const double threshold = o.threshold > 0.0 ? o.threshold : o.threshold_frac * diagonal;

    const std::vector<Sample> mesh_samples = eval::Sample_Surface(mesh_tris, o.samples, 0x3E5A);
    const std::vector<Sample> truth_samples = eval::Sample_Surface(truth_tris, o.samples, 0x7A07);
    const eval::Triangle_Tree mesh_tree(mesh_tris), truth_tree(truth_tris);

    // Accuracy, and whether the true point nearest to each mesh sample is seen by a camera of the scene.
    std::vector<double> accuracy(mesh_samples.size()), to_mesh(truth_samples.size());
    std::vector<char> over_visible(mesh_samples.size(), 0), visible(truth_samples.size(), 0);
    std::unique_ptr<Camera_Views> views;
    if (!o.scene.empty()) views = std::make_unique<Camera_Views>(scene, image_sizes, truth_tree, diagonal);
#pragma omp parallel for schedule(dynamic, 256)
    for (long k = 0; k < long(mesh_samples.size()); ++k) {
        const Vec3d& p = mesh_samples[size_t(k)].p;
        int t = -1;
        const Vec3d q = truth_tree.Closest(p, t);
        accuracy[size_t(k)] = Norm(q - p);
        if (views) over_visible[size_t(k)] = views->Seen(q, Unit_Normal(truth_tris, t));
    }
#pragma omp parallel for schedule(dynamic, 256)
    for (long k = 0; k < long(truth_samples.size()); ++k) {
        const Sample& s = truth_samples[size_t(k)];
        to_mesh[size_t(k)] = mesh_tree.Distance(s.p);
        if (views) visible[size_t(k)] = views->Seen(s.p, s.n);
    }
    std::vector<double> accuracy_visible;
    for (size_t k = 0; k < accuracy.size(); ++k)
        if (over_visible[k]) accuracy_visible.push_back(accuracy[k]);
    const double mean = Mean(accuracy);
    std::sort(accuracy.begin(), accuracy.end());
    std::sort(accuracy_visible.begin(), accuracy_visible.end());
    size_t complete = 0;
    for (double d : to_mesh) complete += d <= threshold;

    std::cout.imbue(std::locale::classic());
    auto length = [&](const char* key, double value) {
        std::cout << key << " " << value << " (" << 100.0 * value / diagonal << " % of diagonal)"
                  << std::endl;
    };
    std::cout << "mesh " << o.mesh << " (" << mesh_tris.size() << " facets, area " << mesh_area << ")"
              << std::endl;
    std::cout << "truth " << o.truth << " (" << truth_tris.size() << " facets, area " << truth_area << ")"
              << std::endl;
    std::cout << "samples " << o.samples << " per surface" << std::endl;
    std::cout << "diagonal " << diagonal << std::endl;
    length("threshold", threshold);
    length("accuracy_mean", mean);
    length("accuracy_median", Quantile(accuracy, 0.5));
    length("accuracy_p90", Quantile(accuracy, 0.9));
    std::cout << "completeness " << double(complete) / double(to_mesh.size())
              << " (share of the true surface within the threshold)" << std::endl;
    if (views) {
        size_t seen = 0, seen_complete = 0;
        for (size_t k = 0; k < visible.size(); ++k)
            if (visible[k]) {
                ++seen;
                seen_complete += to_mesh[k] <= threshold;
            }
        std::cout << "visible_fraction " << double(seen) / double(visible.size())
                  << " (share of the true surface seen by " << scene.cameraList.size() << " cameras)"
                  << std::endl;
        std::cout << "completeness_visible " << (seen > 0 ? double(seen_complete) / double(seen) : 0.0)
                  << " (share of the visible true surface within the threshold)" << std::endl;
        // Mesh that stands over unseen truth (a closed mesh's lid over an underside that no camera saw) is
        // left out here, as the multi-view benchmarks leave out reconstruction over unobserved ground truth.
        std::cout << "over_visible_fraction " << double(accuracy_visible.size()) / double(accuracy.size())
                  << " (share of the mesh whose nearest true point is visible)" << std::endl;
        if (!accuracy_visible.empty()) {
            length("accuracy_visible_mean", Mean(accuracy_visible));
            length("accuracy_visible_median", Quantile(accuracy_visible, 0.5));
            length("accuracy_visible_p90", Quantile(accuracy_visible, 0.9));
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) try {
    if (argc == 2 && std::string(argv[1]) == "--version") {
        std::cout << "Kelvane_eval " KELVANE_VERSION << std::endl;
        return 0;
    }
    Options options;
    std::string message;
    const int parsed = Parse(argc, argv, options, message);
    if (parsed == -1) {
        std::cout << kUsage;
        return 0;
    }
    if (parsed != 0) {
        std::cout << "Error: " << message << "\n" << kUsage;
        return 2;
    }
    return Run(options);
} catch (...) {
    return Report_Escaped_Exception();
}
