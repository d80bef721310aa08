// Tetrahedralisation and graph cut on a large synthetic point-ray map.
//
// The map imitates the dense stereo's output: a closed, non-convex object (a union of ellipsoids) standing on
// a square of ground, seen by 24 cameras on two rings around it. Every camera casts a jittered grid of pixel
// rays, row by row; each hit becomes a point (with a little depth noise) seen by its own camera and by up to
// three more cameras that see it unoccluded. Points therefore arrive in image order, one camera after the
// other, as they do from the stereo stage; nothing outside the object and the ground square is sampled (the
// stereo keeps only points inside the scene's box).
//
// Prints the time of the insertion with and without the location hint (at equal point counts, in this one
// run), of the visibility weights and cut, of the components and surface extraction, and the peak memory.
//
// Usage: bench_dtg [points (1000000)] [points for the run without the hint (all)]
#include <malloc.h>
#include <omp.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <sstream>
#include <utility>
#include <vector>

#include "common/camera.h"
#include "common/point_rays.h"
#include "common/test_cameras.h"
#include "common/trimesh.h"
#include "init/dtg.h"
#include "init/surface.h"
#include "init/visibility.h"

namespace {

constexpr int kWidth = 1600, kHeight = 1200;
constexpr double kFocal = 2000.0;

struct Ellipsoid {
    Vec3d centre, axes;
};
const Ellipsoid kObject[] = {{{0.0, 0.0, 0.0}, {1.0, 0.7, 0.55}},
                             {{0.6, 0.3, 0.35}, {0.45, 0.45, 0.45}},
                             {{-0.7, -0.2, 0.2}, {0.35, 0.5, 0.4}},
                             {{0.1, -0.55, -0.3}, {0.5, 0.3, 0.35}}};

Camera Look_At(const Vec3d& centre, const Vec3d& target) {
    return kelvane_test::Look_At_Camera(centre, target, kFocal, kWidth / 2.0, kHeight / 2.0);
}

// Smallest t > 0 with o + t d on the ellipsoid, or a negative value.
double Hit_Ellipsoid(const Ellipsoid& e, const Vec3d& o, const Vec3d& d) {
    const Vec3d r = o - e.centre;
    const Vec3d os{r.x / e.axes.x, r.y / e.axes.y, r.z / e.axes.z};
    const Vec3d ds{d.x / e.axes.x, d.y / e.axes.y, d.z / e.axes.z};
    const double a = Dot(ds, ds), b = 2.0 * Dot(os, ds), c = Dot(os, os) - 1.0;
    const double disc = b * b - 4.0 * a * c;
    if (disc < 0.0) return -1.0;
    const double s = std::sqrt(disc);
    const double t0 = (-b - s) / (2.0 * a), t1 = (-b + s) / (2.0 * a);
    if (t0 > 0.0) return t0;
    if (t1 > 0.0) return t1;
    return -1.0;
}

constexpr double kGround = -0.85;  // the ground plane z = kGround, sampled within |x|, |y| <= kGroundHalf
constexpr double kGroundHalf = 2.5;

// First hit of the ray on the scene (the object and the ground): its parameter (negative for a miss) and
// what it hit (0..3 an ellipsoid, 4 the ground).
double Hit_Scene(const Vec3d& o, const Vec3d& d, int& which) {
    double best = -1.0;
    for (int i = 0; i < 4; ++i) {
        const double t = Hit_Ellipsoid(kObject[i], o, d);
        if (t > 0.0 && (best < 0.0 || t < best)) {
            best = t;
            which = i;
        }
    }
    if (d.z != 0.0) {
        const double t = (kGround - o.z) / d.z;
        const Vec3d g = o + t * d;
        if (t > 0.0 && (best < 0.0 || t < best) && std::fabs(g.x) <= kGroundHalf &&
            std::fabs(g.y) <= kGroundHalf) {
            best = t;
            which = 4;
        }
    }
    return best;
}

bool In_Image(const Pixel2d& p) {
    return p.u >= 0 && p.v >= 0 && p.u < kWidth && p.v < kHeight;
}

PointCameraRaysMap Make_Map(std::size_t count) {
    PointCameraRaysMap map;
    for (int ring = 0; ring < 2; ++ring)
        for (int k = 0; k < 12; ++k) {
            const double a = (k + 0.5 * ring) * 2.0 * M_PI / 12.0;
            map.cameras.push_back(
                Look_At({3.2 * std::cos(a), 3.2 * std::sin(a), ring == 0 ? 1.4 : -0.6}, {0, 0, 0}));
        }
    std::vector<Vec3d> centres;
    for (const Camera& c : map.cameras) centres.push_back(Camera_Centre(c));
    const int cameras = static_cast<int>(map.cameras.size());
    // The share of the image that the object covers, from a coarse grid of the first camera, sets the grid
    // that gives about count / cameras hits per camera.
    int coarse_hits = 0, which = 0;
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 80; ++x)
            coarse_hits +=
                Hit_Scene(centres[0],
                          Pixel_Ray(map.cameras[0], (x + 0.5) * kWidth / 80.0, (y + 0.5) * kHeight / 60.0),
                          which) > 0.0;
    const double rays = static_cast<double>(count) / cameras * (80.0 * 60.0) / std::max(coarse_hits, 1) * 1.1;
    const int gy = static_cast<int>(std::ceil(std::sqrt(rays * kHeight / kWidth)));
    const int gx = static_cast<int>(std::ceil(rays / gy));
    std::mt19937 gen(12345);
    const auto uniform = [&gen](double lo, double hi) {
        return lo + (hi - lo) * (gen() * (1.0 / 4294967296.0));
    };
    map.points.reserve(count);
    for (int c = 0; map.points.size() < count; c = (c + 1) % cameras) {
        const Camera& cam = map.cameras[c];
        const Vec3d& o = centres[c];
        for (int iy = 0; iy < gy && map.points.size() < count; ++iy)
            for (int ix = 0; ix < gx && map.points.size() < count; ++ix) {
                const double u = (ix + 0.5 + uniform(-0.3, 0.3)) * kWidth / gx;
                const double v = (iy + 0.5 + uniform(-0.3, 0.3)) * kHeight / gy;
                const Vec3d d = Pixel_Ray(cam, u, v);
                const double t = Hit_Scene(o, d, which);
                if (t < 0.0) continue;
                const Vec3d p = o + (t * (1.0 + uniform(-0.002, 0.002))) * d;
                Vec3d n{0.0, 0.0, 1.0};  // the normal of the surface hit, pointing out of the object
                if (which < 4) {
                    const Ellipsoid& e = kObject[which];
                    const Vec3d r = p - e.centre;
                    n = {r.x / (e.axes.x * e.axes.x), r.y / (e.axes.y * e.axes.y),
                         r.z / (e.axes.z * e.axes.z)};
                }
                PointRays point;
                point.position.x = p.x;
                point.position.y = p.y;
                point.position.z = p.z;
                point.r = point.g = point.b = 128;
                const auto observe = [&](int k) {
                    Proj2D obs;
                    obs.view_idx = obs.camera_idx = k;
                    obs.score = static_cast<float>(uniform(0.6, 0.95));
                    const Pixel2d px = Project_Point(map.cameras[k], p);
                    obs.x = px.u;
                    obs.y = px.v;
                    point.proj2d.push_back(obs);
                };
                observe(c);
                // The nearest cameras in ring order, alternating sides, that face the point unoccluded.
                for (int step = 1; step < cameras && point.proj2d.size() < 4; ++step) {
                    const int k = (c + (step % 2 ? (step + 1) / 2 : cameras - step / 2)) % cameras;
                    const Vec3d to_camera = centres[k] - p;
                    const double dist = Norm(to_camera);
                    if (Dot(n, to_camera) <= 0.3 * Norm(n) * dist) continue;
                    if (!In_Image(Project_Point(map.cameras[k], p))) continue;
                    const Vec3d dir = (1.0 / dist) * to_camera;
                    int hidden_by = 0;
                    const double hit = Hit_Scene(p + 1e-4 * dir, dir, hidden_by);
                    if (hit > 0.0 && hit < dist) continue;
                    observe(k);
                }
                map.points.push_back(std::move(point));
            }
    }
    return map;
}

double Seconds_Since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Peak_Memory_MB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0;  // kilobytes on Linux
}

// Inserts the first `count` points; returns the time taken. The stage's own lines go to a string stream.
double Time_Insertion(DTG& T, const PointCameraRaysMap& map, std::size_t count, LocationHint hint) {
    const std::vector<PointRays> points(map.points.begin(),
                                        map.points.begin() + std::min(count, map.points.size()));
    T.cameraList = map.cameras;
    std::streambuf* old = std::cout.rdbuf();
    std::ostringstream sink;
    std::cout.rdbuf(sink.rdbuf());
    const auto start = std::chrono::steady_clock::now();
    Add_PointCameraRaysMap_To_DTG(T, points, 4.0f, hint);
    const double seconds = Seconds_Since(start);
    std::cout.rdbuf(old);
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const std::size_t no_hint_count =
        std::min<std::size_t>(count, argc > 2 ? std::strtoull(argv[2], nullptr, 10) : count);
    std::printf("threads: %d\n", omp_get_max_threads());

    auto start = std::chrono::steady_clock::now();
    const PointCameraRaysMap map = Make_Map(count);
    std::size_t observations = 0;
    for (const PointRays& p : map.points) observations += p.proj2d.size();
    std::printf("synthetic map: %zu points, %zu observations, %zu cameras (%.2f s)\n", map.points.size(),
                observations, map.cameras.size(), Seconds_Since(start));

    // Without the hint first, so that its triangulation is gone before the one that the later stages use.
    std::size_t no_hint_vertices = 0, no_hint_cells = 0;
    double without_hint = 0.0;
    {
        DTG b;
        without_hint = Time_Insertion(b, map, no_hint_count, LocationHint::kNone);
        no_hint_vertices = DTG_Number_Of_Vertices(b);
        no_hint_cells = DTG_Number_Of_Cells(b);
    }
    // Hand the freed triangulation back to the system, so that the next one is built in fresh memory as the
    // first one was, not in the scattered blocks that it left.
    malloc_trim(0);
    double with_hint = 0.0;
    std::size_t hint_vertices = 0, hint_cells = 0;
    if (no_hint_count < map.points.size()) {
        DTG a;
        with_hint = Time_Insertion(a, map, no_hint_count, LocationHint::kLastVertex);
        hint_vertices = DTG_Number_Of_Vertices(a);
        hint_cells = DTG_Number_Of_Cells(a);
    }

    DTG T;
    const double insertion = Time_Insertion(T, map, map.points.size(), LocationHint::kLastVertex);
    std::printf(
        "insertion of %zu points with hint: %.2f s (%.1f us per point) -> %zu vertices, %zu cells; "
        "peak memory %.0f MB\n",
        map.points.size(), insertion, 1e6 * insertion / map.points.size(), DTG_Number_Of_Vertices(T),
        DTG_Number_Of_Cells(T), Peak_Memory_MB());
    if (no_hint_count >= map.points.size()) {
        with_hint = insertion;
        hint_vertices = DTG_Number_Of_Vertices(T);
        hint_cells = DTG_Number_Of_Cells(T);
    }
    std::printf("insertion of %zu points: with hint %.2f s, without hint %.2f s, speed-up %.2fx (%s)\n",
                std::min(no_hint_count, map.points.size()), with_hint, without_hint, without_hint / with_hint,
                hint_vertices == no_hint_vertices && hint_cells == no_hint_cells
                    ? "same vertex and cell counts"
                    : "COUNTS DIFFER");

    start = std::chrono::steady_clock::now();
    const Status labelled = Compute_Visibility_And_Label(T, 1.0f, 1.0f);
    const double visibility = Seconds_Since(start);
    if (!labelled) {
        std::printf("visibility and cut failed: %s\n", labelled.message.c_str());
        return 1;
    }
    std::printf("visibility weights and cut: %.2f s; peak memory %.0f MB\n", visibility, Peak_Memory_MB());

    start = std::chrono::steady_clock::now();
    TriMesh mesh;
    Label_Components(T);
    Extract_Surface(T, mesh);
    std::printf("components and surface: %.2f s -> %d vertices, %d facets; peak memory %.0f MB\n",
                Seconds_Since(start), mesh.num_v, mesh.num_f, Peak_Memory_MB());
    return 0;
}
