// Small synthetic inputs for the tetrahedralisation, graph-cut and surface tests. Header-only, tests only.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "common/camera.h"
#include "common/point_rays.h"
#include "common/test_cameras.h"

namespace kelvane_test {

inline PointRays Point(double x, double y, double z, const std::vector<int>& cameras, float score = 0.8f) {
    PointRays p;
    p.position.x = x;
    p.position.y = y;
    p.position.z = z;
    for (int k : cameras) {
        Proj2D o;
        o.view_idx = o.camera_idx = k;
        o.score = score;
        p.proj2d.push_back(o);
    }
    return p;
}

// Uniform doubles in [lo, hi) from a fixed generator (mt19937 output is the same on every platform).
class Uniform {
  public:
    explicit Uniform(std::uint32_t seed) : gen_(seed) {}
    double operator()(double lo, double hi) { return lo + (hi - lo) * (gen_() * (1.0 / 4294967296.0)); }

  private:
    std::mt19937 gen_;
};

// `count` points uniform in the cube [-1, 1]^3, each seen by `per_point` of the cameras (chosen at random).
inline std::vector<PointRays> Random_Cloud(int count, int camera_count, int per_point, std::uint32_t seed) {
    Uniform u(seed);
    std::vector<PointRays> points;
    for (int i = 0; i < count; ++i) {
        std::vector<int> cams;
        for (int j = 0; j < per_point; ++j) cams.push_back(static_cast<int>(u(0, camera_count)));
        points.push_back(Point(u(-1, 1), u(-1, 1), u(-1, 1), cams, static_cast<float>(u(0.55, 1.0))));
    }
    return points;
}

// A ball of radius 1 (points on its surface) inside a background shell of radius 4, seen by cameras on two
// rings of radius 2.5 between them. Each surface point is seen by the (up to) four nearest cameras that face
// it, each background point by the three nearest cameras whose line of sight clears the ball.
inline PointCameraRaysMap Ball_In_Shell_Scene(int ball_points, int shell_points, std::uint32_t seed) {
    PointCameraRaysMap map;
    for (int ring = 0; ring < 2; ++ring)
        for (int k = 0; k < 8; ++k) {
            const double a = (k + 0.5 * ring) * 2.0 * M_PI / 8.0;
            const Vec3d c{2.5 * std::cos(a), 2.5 * std::sin(a), ring == 0 ? 0.9 : -0.9};
            map.cameras.push_back(Look_At_Camera(c, {0, 0, 0}, 300.0));
        }
    Uniform u(seed);
    const auto fibonacci = [](int i, int n) {
        const double z = 1.0 - (2.0 * i + 1.0) / n;
        const double r = std::sqrt(1.0 - z * z);
        const double phi = i * M_PI * (3.0 - std::sqrt(5.0));
        return Vec3d{r * std::cos(phi), r * std::sin(phi), z};
    };
    const auto nearest_cameras = [&](const Vec3d& p, int most, auto&& accept) {
        std::vector<std::pair<double, int>> order;
        for (int k = 0; k < static_cast<int>(map.cameras.size()); ++k) {
            const Vec3d c = Camera_Centre(map.cameras[k]);
            if (accept(c)) order.push_back({Norm(c - p), k});
        }
        std::sort(order.begin(), order.end());
        std::vector<int> cams;
        for (int i = 0; i < most && i < static_cast<int>(order.size()); ++i) cams.push_back(order[i].second);
        return cams;
    };
    for (int i = 0; i < ball_points; ++i) {
        const Vec3d n = fibonacci(i, ball_points);
        const Vec3d p = (1.0 + u(-0.002, 0.002)) * n;
        const auto cams =
            nearest_cameras(p, 4, [&](const Vec3d& c) { return Dot(n, c - p) > 0.3 * Norm(c - p); });
        if (!cams.empty()) map.points.push_back(Point(p.x, p.y, p.z, cams));
    }
    for (int i = 0; i < shell_points; ++i) {
        const Vec3d p = (4.0 + u(-0.01, 0.01)) * fibonacci(i, shell_points);
        const auto clears_ball = [&](const Vec3d& c) {
            const Vec3d d = p - c;
            const double s = std::clamp(-Dot(c, d) / Dot(d, d), 0.0, 1.0);
            return Norm(c + s * d) > 1.1;
        };
        const auto cams = nearest_cameras(p, 3, clears_ball);
        if (!cams.empty()) map.points.push_back(Point(p.x, p.y, p.z, cams));
    }
    return map;
}

}  // namespace kelvane_test
