/*
 * Places cameras around or in front of a target and ranks them by viewing direction. Both rig
 * builders empty the caller's list, compute a centre and an aim point per camera, and pass them to
 * the look-at construction, which turns them into a world-to-camera pose and intrinsics. Jitter
 * comes from one sequential generator per call, seeded from the seed argument, so adding or
 * reordering draws changes the cameras produced for the same seed. The neighbour search needs only
 * the finished cameras and the target.
 */
#include "tools/synth/rig.h"

#include <algorithm>
#include <cmath>

namespace synth {

Cam Look_At(const V3& centre, const V3& target, double roll, double f, int w, int h) {
    const V3 forward = normalized(target - centre);
    V3 right = normalized(cross(forward, {0.0, 0.0, 1.0}));
    if (norm(right) == 0.0) right = {1.0, 0.0, 0.0};  // looking straight up or down
    // Completes the axes with image y pointing down: for forward = +y, right is +x and down is -z.
    const V3 down = cross(forward, right);
    const double c = std::cos(roll), s = std::sin(roll);
    const V3 x = c * right + s * down, y = c * down - s * right;
    Cam cam;
    // The rows of R are the camera axes in world coordinates, so R maps a world vector to (x, y,
    // forward) components.
    cam.R.m[0] = x.x, cam.R.m[1] = x.y, cam.R.m[2] = x.z;
    cam.R.m[3] = y.x, cam.R.m[4] = y.y, cam.R.m[5] = y.z;
    cam.R.m[6] = forward.x, cam.R.m[7] = forward.y, cam.R.m[8] = forward.z;
    // Makes Centre(), which computes -R^T t, give back `centre`.
    cam.t = -mul(cam.R, centre);
    cam.fx = cam.fy = f;
    // Integer division comes first, so an odd width of 641 gives 320.
    cam.cx = double(w / 2);
    cam.cy = double(h / 2);
    return cam;
}

bool Is_Rig(const std::string& rig) {
    return rig == "ring" || rig == "rings" || rig == "hemisphere" || rig == "arc" || rig == "street";
}

void Make_Street_Rig(int count, int w, int h, const V3& lo, const V3& hi, uint64_t seed, std::vector<Cam>& cams) {
    const double deg = M_PI / 180.0;
    const double length = hi.x - lo.x, height = hi.z - lo.z;
    // In front of the object's -y face at the distance where the image height takes in 1.2 times the
    // object's height.
    const double distance = 1.6 * height;
    // The height cancels out, leaving f = 4/3 h, but it must be nonzero for the division.
    const double f = h * distance / (1.2 * height);
    const double z = lo.z + 0.5 * height;
    Rng rng(hash3(seed, 0x5747, 0));
    cams.clear();
    for (int i = 0; i < count; ++i) {
        // Centres of equal slices: 4 cameras over a length of 8 stand at 1, 3, 5 and 7 from lo.x,
        // before jitter.
        const double x = lo.x + length * (i + 0.5) / count;
        const V3 centre{x + rng.uniform(-0.02, 0.02) * distance, lo.y - distance * rng.uniform(0.97, 1.03),
                        z + 0.1 * height + rng.uniform(-0.02, 0.02) * distance};
        // Alternately turned 8 degrees to either side, so that the fronts are seen at different angles.
        const double yaw = (i % 2 == 0 ? 8.0 : -8.0) * deg + rng.uniform(-1.0, 1.0) * deg;
        const V3 aim{centre.x + distance * std::tan(yaw), lo.y, z + rng.uniform(-0.02, 0.02) * height};
        cams.push_back(Look_At(centre, aim, rng.uniform(-2.0, 2.0) * deg, f, w, h));
    }
}

bool Make_Rig(const std::string& rig, int count, int w, int h, const V3& target, double radius,
              double distance, uint64_t seed, std::vector<Cam>& cams) {
    if (!Is_Rig(rig)) return false;
    const double deg = M_PI / 180.0;
    // A sphere of `radius` has angular half-size asin(radius / distance), and f times its tangent
    // is 0.45 h. For h = 1000 and a ratio of 0.5, f is about 779. The cap at 0.95 keeps asin in
    // its domain and the tangent finite when the target sphere reaches the camera.
    const double f = 0.9 * (0.5 * h) / std::tan(std::asin(std::min(0.95, radius / distance)));
    Rng rng(hash3(seed, 0xCA3, 0));
    cams.clear();
    for (int i = 0; i < count; ++i) {
        double azimuth, elevation;
        if (rig == "ring") {
            azimuth = 2.0 * M_PI * i / count;
            elevation = 20.0 * deg;
        } else if (rig == "rings") {
            // Every other camera below the object, on even azimuths all around.
            azimuth = 2.0 * M_PI * i / count;
            elevation = (i % 2 == 0 ? 25.0 : -25.0) * deg;
        } else if (rig == "arc") {
            // One side only: an arc of 120 degrees centred on the -y direction, ends included.
            azimuth = (-90.0 + (count > 1 ? -60.0 + 120.0 * i / (count - 1) : 0.0)) * deg;
            elevation = 15.0 * deg;
        } else {
            // Equal-area spiral: sin(elevation) evenly spaced, azimuth advancing by the golden angle.
            const double s0 = std::sin(10.0 * deg), s1 = std::sin(70.0 * deg);
            // The half step keeps the unjittered elevations strictly inside the 10 to 70 degree
            // range; a single camera gets about 34 degrees.
            elevation = std::asin(s0 + (s1 - s0) * (i + 0.5) / count);
            azimuth = i * M_PI * (3.0 - std::sqrt(5.0));
        }
        azimuth += rng.uniform(-1.5, 1.5) * deg;
        elevation += rng.uniform(-2.0, 2.0) * deg;
        const double d = distance * rng.uniform(0.97, 1.03);
        const V3 centre = target + d * V3{std::cos(elevation) * std::cos(azimuth),
                                          std::cos(elevation) * std::sin(azimuth), std::sin(elevation)};
        const V3 aim =
            target + V3{rng.uniform(-0.03, 0.03), rng.uniform(-0.03, 0.03), rng.uniform(-0.03, 0.03)};
        cams.push_back(Look_At(centre, aim, rng.uniform(-2.0, 2.0) * deg, f, w, h));
    }
    return true;
}

std::vector<std::vector<int>> Neighbours_By_Angle(const std::vector<Cam>& cams, const V3& target,
                                                  int max_count, double max_angle_deg) {
    const int n = int(cams.size());
    std::vector<std::vector<int>> result(n);
    for (int i = 0; i < n; ++i) {
        const V3 di = normalized(cams[i].Centre() - target);
        std::vector<std::pair<double, int>> by_angle;
        for (int j = 0; j < n; ++j) {
            if (j == i) continue;
            const V3 dj = normalized(cams[j].Centre() - target);
            // Rounding can push the dot product of two unit vectors just past 1, where acos gives
            // NaN and would break the ordering that the sort relies on.
            const double c = std::max(-1.0, std::min(1.0, dot(di, dj)));
            by_angle.push_back({std::acos(c) * 180.0 / M_PI, j});
        }
        std::sort(by_angle.begin(), by_angle.end());
        for (const auto& [angle, j] : by_angle) {
            if (int(result[i].size()) >= max_count) break;
            // The list is sorted, so all later angles are too large as well. With a limit of 45,
            // angles 10, 50 and 60 keep the first two.
            if (angle > max_angle_deg && result[i].size() >= 2) break;
            result[i].push_back(j);
        }
    }
    return result;
}

}  // namespace synth
