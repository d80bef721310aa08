#include "refine/input_checks.h"

#include <cfloat>
#include <cmath>
#include <iostream>
#include <opencv2/core.hpp>
#include <sstream>
#include <vector>

#include "common/camera.h"
#include "refine/level_passes.h"
#include "refine/refine_driver.h"

namespace {

Status Fail(const std::string& message) {
    std::cout << message << std::endl;
    return Status::Error(message);
}

// The coarsest image scale of the ladder.
float Coarsest_Scale() {
    float s = 1.0f;
    for (const RefineLevel& level : kRefineLevels) s = std::fmin(s, Level_Scale(level.level));
    return s;
}

// The level image's side for a side of n pixels at scale s: the smaller of the two roundings that the
// resampling may use.
int Level_Side(int n, double s) {
    return std::min(cvRound(n * s), static_cast<int>(std::lround(n * s)));
}

std::string Point_Text(const float* p) {
    std::ostringstream text;
    text << "(" << p[0] << ", " << p[1] << ", " << p[2] << ")";
    return text.str();
}

// Distance from p to the box (0 inside) and the box's diagonal, in double precision: coordinates near the
// float limit would overflow a float sum of squares.
double Distance_To_Box(const float* p, const Box3& box) {
    double sum = 0.0;
    for (int k = 0; k < 3; ++k) {
        const double lo = std::fmin(box.min[k], box.max[k]), hi = std::fmax(box.min[k], box.max[k]);
        const double d = p[k] < lo ? lo - p[k] : (p[k] > hi ? p[k] - hi : 0.0);
        sum += d * d;
    }
    return std::sqrt(sum);
}

Status Check_Image_Sizes(const Scene& scene) {
    const double s = Coarsest_Scale();
    for (std::size_t i = 0; i < scene.imgList.size(); ++i) {
        const cv::Mat& img = scene.imgList[i];
        const int w = Level_Side(img.cols, s), h = Level_Side(img.rows, s);
        if (w >= 1 && h >= 1) continue;
        std::ostringstream line;
        line << "Error: image " << i << " (" << (i < scene.paths.size() ? scene.paths[i] : std::string())
             << ") of " << img.cols << " x " << img.rows << " pixels is too small for refinement: at scale "
             << s << " it is " << w << " x " << h << " pixels, and every level needs at least 1 x 1";
        return Fail(line.str());
    }
    return Status::Ok();
}

Status Check_Far_Vertices(const Scene& scene, const TriMesh& mesh, const std::string& mesh_path) {
    const Box3& box = scene.BoundingBox;
    const double diagonal = box.Diagonal();
    if (!(diagonal > 0.0) || !std::isfinite(diagonal)) return Status::Ok();
    const double limit = kFarVertexBoxDiagonals * diagonal;
    for (int v = 0; v < mesh.num_v; ++v) {
        const float* p = &mesh.vertices[3 * static_cast<std::size_t>(v)];
        const double d = Distance_To_Box(p, box);
        if (!(d > limit)) continue;
        std::ostringstream line;
        line << "Error: " << mesh_path << ": vertex " << v << " at " << Point_Text(p) << " lies " << d
             << " outside the scene's bounding box, more than " << kFarVertexBoxDiagonals
             << " times its diagonal (" << diagonal << ")";
        return Fail(line.str());
    }
    return Status::Ok();
}

// Pixels of the full-size images where the nearest facet faces the camera, and where it shows its back.
// Full size, because the rasteriser leaves out every facet that comes within 10 pixels of the border, which
// at the coarse levels can be all of them.
Status Count_Facing_Pixels(const Scene& scene, const TriMesh& mesh, long long& front, long long& back) {
    front = back = 0;
    if (scene.imgList.empty() || mesh.num_f == 0) return Status::Ok();
    const int W = scene.imgList[0].cols, H = scene.imgList[0].rows;
    CameraMaps maps;
    for (Camera camera : scene.cameraList) {
        Scale_Camera(camera, 1.0f);  // K, K_inv and P from the loaded primary fields
        if (Status st = Render_Camera_Maps(mesh, camera, W, H, maps); !st) return st;
        for (std::size_t k = 0; k < maps.facet.size(); ++k) {
            if (maps.facet[k] >= 0)
                ++front;
            else if (maps.distance[k] < FLT_MAX)
                ++back;
        }
    }
    return Status::Ok();
}

// Turns the mesh over when the cameras see mostly the back of its facets: a mesh whose corner order was
// reversed (inside out) would otherwise be refined toward the wrong side.
Status Orient_Toward_Cameras(const Scene& scene, TriMesh& mesh, const std::string& mesh_path) {
    long long front = 0, back = 0;
    if (Status st = Count_Facing_Pixels(scene, mesh, front, back); !st) return st;
    if (back <= front) return Status::Ok();
    const long long percent = (100 * back) / (front + back);
    std::cout << "Warning: " << mesh_path << ": the mesh is inside out: " << percent
              << " % of what the cameras see of it are the backs of its facets; every facet is turned over"
              << std::endl;
    for (int f = 0; f < mesh.num_f; ++f)
        std::swap(mesh.facets[3 * static_cast<std::size_t>(f) + 1],
                  mesh.facets[3 * static_cast<std::size_t>(f) + 2]);
    return Status::Ok();
}

}  // namespace

Status Check_Refine_Inputs(const Scene& scene, TriMesh& mesh, const std::string& mesh_path,
                           MeshRegion& region) {
    if (Status st = Check_Image_Sizes(scene); !st) return st;
    if (Status st = Check_Far_Vertices(scene, mesh, mesh_path); !st) return st;
    if (Status st = Orient_Toward_Cameras(scene, mesh, mesh_path); !st) return st;

    Box3 box{{DBL_MAX, DBL_MAX, DBL_MAX}, {-DBL_MAX, -DBL_MAX, -DBL_MAX}};
    for (int v = 0; v < mesh.num_v; ++v)
        for (int k = 0; k < 3; ++k) {
            const double x = mesh.vertices[3 * static_cast<std::size_t>(v) + k];
            box.min[k] = std::fmin(box.min[k], x);
            box.max[k] = std::fmax(box.max[k], x);
        }
    const double margin = mesh.num_v > 0 ? kRefinedRegionMargin * box.Diagonal() : 0.0;
    for (int k = 0; k < 3; ++k) {
        region.box.min[k] = box.min[k] - margin;
        region.box.max[k] = box.max[k] + margin;
    }
    return Status::Ok();
}

Status Check_Refined_Mesh(const TriMesh& mesh, const MeshRegion& region) {
    for (float x : mesh.vertices)
        if (!std::isfinite(x)) return Fail("Error: the refined mesh has a vertex that is not finite");
    for (int v = 0; v < mesh.num_v; ++v) {
        const float* p = &mesh.vertices[3 * static_cast<std::size_t>(v)];
        if (Distance_To_Box(p, region.box) == 0.0) continue;
        return Fail("Error: the refined mesh has a vertex that left the region of the initial mesh: vertex " +
                    std::to_string(v) + " at " + Point_Text(p) +
                    " lies outside the initial mesh's bounding box grown by half its diagonal");
    }
    return Status::Ok();
}
